// Per-thread counts of the calls and callbacks running inside one object (a
// session or a callback gate), so that a teardown can wait for other threads
// while never waiting for its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orvan::capi {

class PinCount {
 public:
  // Called on every timeout of a wait with the pins other threads still hold.
  using Progress = std::function<void(int32_t othersInside)>;

  void pin(std::thread::id thread);
  void release(std::thread::id thread);
  bool heldBy(std::thread::id thread) const;
  // Returns once no thread but the caller holds a pin; no overall limit.
  // `progress` (may be empty) is called after every `timeoutMs` of waiting.
  void waitForOthers(int32_t timeoutMs, const Progress& progress);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int32_t total_ = 0;
  std::unordered_map<std::thread::id, int32_t> perThread_;
};

// Pins the current thread for its scope.
class PinScope {
 public:
  explicit PinScope(PinCount& pins) : pins_(pins), thread_(std::this_thread::get_id()) {
    pins_.pin(thread_);
  }
  ~PinScope() { pins_.release(thread_); }
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

 private:
  PinCount& pins_;
  const std::thread::id thread_;
};

}  // namespace orvan::capi
