// One thread that runs the media side's jobs in order, with a bound on the
// jobs waiting: the HTTP front must not queue without limit behind a slow
// negotiation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvan::media {

// Threads: post() from any thread; jobs run on the queue's own thread.
class ControlQueue {
 public:
  explicit ControlQueue(size_t maxWaiting) : maxWaiting_(maxWaiting), thread_([this] { run(); }) {}
  ~ControlQueue() { stop(); }
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  // False when `maxWaiting` jobs already wait, or after stop().
  bool post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || jobs_.size() >= maxWaiting_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  // Runs the job already running to its end, drops the waiting ones, joins.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      jobs_.clear();
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace orvan::media
