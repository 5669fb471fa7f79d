// The one thread on which all QoE work of a session runs: posted tasks in
// order, delayed tasks by due time, cancellable handles.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvan::qoe {

class QoeScheduledHandle {
 public:
  virtual ~QoeScheduledHandle() = default;
  // Any thread; a task cancelled before it starts never runs.
  virtual void cancel() = 0;
};

class QoeExecutor {
 public:
  using Task = std::function<void()>;
  virtual ~QoeExecutor() = default;
  // Any thread; tasks run one at a time on the executor's thread.
  virtual void post(Task task) = 0;
  virtual std::shared_ptr<QoeScheduledHandle> schedule(int64_t delayMs, Task task) = 0;
};

class QoeThreadExecutor final : public QoeExecutor {
 public:
  QoeThreadExecutor();
  ~QoeThreadExecutor() override;
  QoeThreadExecutor(const QoeThreadExecutor&) = delete;
  QoeThreadExecutor& operator=(const QoeThreadExecutor&) = delete;

  void post(Task task) override;
  std::shared_ptr<QoeScheduledHandle> schedule(int64_t delayMs, Task task) override;
  // Waits for the task in progress; queued tasks never run. Not from a task.
  void shutdown();
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point due;
    uint64_t seq = 0;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct TimedGreater {
    bool operator()(const Timed& a, const Timed& b) const {
      return a.due > b.due || (a.due == b.due && a.seq > b.seq);
    }
  };

  void workerLoop();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t nextSeq_ = 0;
  std::deque<Task> ready_;
  std::vector<Timed> timed_;
  std::thread worker_;
};

}  // namespace orvan::qoe
