// Background tasks that a process exit waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvan::diagnostics {

// Each task runs on a thread of its own. `joinAll` stops the group for good,
// wakes every `waitFor` and joins every thread, so tasks must pause only
// through `waitFor`. Free-threaded.
class JoiningTaskGroup {
 public:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  JoiningTaskGroup() = default;
  ~JoiningTaskGroup();
  JoiningTaskGroup(const JoiningTaskGroup&) = delete;
  JoiningTaskGroup& operator=(const JoiningTaskGroup&) = delete;

  // False (and the function is not run) once the group is stopped. Joins
  // finished tasks before starting the new one. Thread start failures propagate.
  bool launch(std::function<void()> fn);
  // True when the full time passed, false when the group is or becomes stopped.
  bool waitFor(int64_t durationMs);
  void joinAll();
  bool stopped() const;
  // True when every launched task has returned.
  bool idle() const;

 private:
  mutable std::mutex taskLock_;
  std::list<Task> tasks_;
  mutable std::mutex stopLock_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace orvan::diagnostics
