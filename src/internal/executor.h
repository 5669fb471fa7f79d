// Named serial task queue on top of libwebrtc's task queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace webrtc {
class TaskQueueBase;
}

namespace orvan::internal {

// Runs tasks one at a time, in posting order, on its own queue. An executor can
// be switched dead (`shutdown`) and alive again (`arm`); the alive flag is read
// when a task is posted and again when it comes to run. All methods may be
// called from any thread.
class Executor {
 public:
  enum Priority : int { kNormal = 0, kHigh = 1 };
  using Task = std::function<void()>;

  // Null name gives "executor"; priority 1 is high, anything else normal.
  // Returns an empty pointer when no task queue could be made.
  static std::shared_ptr<Executor> Create(const char* name, int priority = kNormal);

  // No queue: accepts nothing.
  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(Task task);
  // Negative delays count as 0.
  void postDelayed(Task task, int32_t delayMs);
  // Blocks until everything posted before the call has run or been skipped.
  // Returns at once without a queue or when called on this executor's queue.
  // Works on a dead executor too.
  void drain();
  bool isCurrent() const;
  void shutdown();
  void arm();
  bool alive() const;
  const char* name() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reports a broken thread-affinity assertion at error level; does not stop.
void ExecutorAssertFailed(const char* executorName, const char* location, int line);

}  // namespace orvan::internal
