#include "qoe/qoe_executor.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace orvan::qoe {
namespace {

// Named so that profiles and thread lists tell telemetry apart.
constexpr char kThreadName[] = "orvan.qoe";

class ThreadScheduledHandle final : public QoeScheduledHandle {
 public:
  explicit ThreadScheduledHandle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() override { flag_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

QoeThreadExecutor::QoeThreadExecutor() {
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kThreadName);
    workerLoop();
  });
}

QoeThreadExecutor::~QoeThreadExecutor() { shutdown(); }

void QoeThreadExecutor::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::shared_ptr<QoeScheduledHandle> QoeThreadExecutor::schedule(int64_t delayMs, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      Timed entry{Clock::now() + std::chrono::milliseconds(delayMs), nextSeq_++, std::move(task), flag};
      timed_.push_back(std::move(entry));
      std::push_heap(timed_.begin(), timed_.end(), TimedGreater());
    }
  }
  wake_.notify_one();
  return std::make_shared<ThreadScheduledHandle>(flag);
}

void QoeThreadExecutor::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void QoeThreadExecutor::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    while (!timed_.empty() && timed_.front().due <= now) {
      std::pop_heap(timed_.begin(), timed_.end(), TimedGreater());
      Timed entry = std::move(timed_.back());
      timed_.pop_back();
      ready_.push_back([task = std::move(entry.task), cancelled = std::move(entry.cancelled)] {
        if (!cancelled->load()) task();
      });
    }
    if (ready_.empty()) {
      if (timed_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: the wait unlocks, and a task scheduled meanwhile may move
        // the heap's storage under a reference to its front.
        const Clock::time_point due = timed_.front().due;
        wake_.wait_until(lock, due);
      }
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace orvan::qoe
