// Time, delayed calls and background work as the session's rules need them,
// so that the rules run the same under the application's event loop and under
// a test's manual clock.
//
// Threads: every method is called on the main thread; delayed tasks and the
// `done` half of background work run there too.
#pragma once

#include <cstdint>
#include <functional>

namespace kestov {

class ISessionScheduler {
 public:
  virtual ~ISessionScheduler() = default;
  // Monotonic seconds.
  virtual double now() const = 0;
  // Runs `task` after `delaySeconds`; the returned id (never 0) cancels it.
  virtual uint64_t postDelayed(double delaySeconds, std::function<void()> task) = 0;
  // Cancels a delayed task that has not run; unknown ids are ignored.
  virtual void cancel(uint64_t id) = 0;
  // Runs `work` on a background thread, then `done` on the main thread.
  virtual void runInBackground(std::function<void()> work, std::function<void()> done) = 0;
};

}  // namespace kestov
