// Notices a person at the host pressing a real key or mouse button while a
// controller drives it, so that the session can let go of what the
// controller holds down. X events carry no mark of who made them; raw
// input events (XInput 2) name the device they came from, and everything
// this host injects comes through the server's XTEST devices. A press from
// any other device is real local input. (Where local input itself comes
// through XTEST, as on Xvfb or from another injecting tool, it cannot be
// told apart and is not reported.) Releases, motion and wheels are not
// watched.
// Free of Xlib's headers.
// Threads: start/stop on the owner's thread; the handler runs on the
// guard's own thread (post it to the main queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct _XDisplay;

namespace kestov {

class X11LocalInputGuard {
 public:
  enum class Kind { kKeyPress, kButtonPress };
  using Handler = std::function<void(Kind kind)>;

  // Devices whose name contains `injectedDeviceMark` count as injection.
  X11LocalInputGuard(std::string displayName, Handler onLocalInput, std::string injectedDeviceMark = "XTEST");
  ~X11LocalInputGuard();
  X11LocalInputGuard(const X11LocalInputGuard&) = delete;
  X11LocalInputGuard& operator=(const X11LocalInputGuard&) = delete;

  // False when the display cannot be reached or offers no XInput 2.
  bool start();
  void stop();
  bool running() const { return thread_.joinable(); }
  // Presses seen so far, injected ones included.
  uint64_t pressesSeen() const { return seen_; }

 private:
  void run(_XDisplay* display);

  const std::string displayName_;
  const Handler onLocalInput_;
  const std::string injectedDeviceMark_;
  std::thread thread_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> seen_{0};
};

}  // namespace kestov
