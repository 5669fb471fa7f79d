// A wait on one file descriptor that another thread can end at once: a
// capture thread blocked until the device's next frame stops when asked,
// not a frame interval (or a poll time-out) later.
#pragma once

namespace orvan::internal {

// wait() runs on one thread; wake() and rearm() on any.
class PollWake {
 public:
  enum class Outcome { kReady, kWoken, kTimedOut, kFailed };

  PollWake();
  ~PollWake();
  PollWake(const PollWake&) = delete;
  PollWake& operator=(const PollWake&) = delete;

  // False when no wake descriptor could be made: waits then only end by
  // readiness or time-out.
  bool valid() const { return wakeFd_ >= 0; }
  // Until `fd` is readable, wake() is (or was) called, or `timeoutMs` pass.
  // A wake stays pending until rearm(): every later wait ends at once.
  Outcome wait(int fd, int timeoutMs) const;
  void wake() const;
  // Clears a pending wake, for the next run of the waiting thread.
  void rearm() const;

 private:
  int wakeFd_ = -1;
};

}  // namespace orvan::internal
