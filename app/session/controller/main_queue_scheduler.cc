#include "session/controller/main_queue_scheduler.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "orvan/main_queue.h"

namespace kestov {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct MainQueueScheduler::Shared {
  std::mutex mutex;
  // One each for the timer and the worker thread: a poll rescheduling itself
  // many times a second need not wake the worker too.
  std::condition_variable timerWake;
  std::condition_variable jobWake;
  bool stopping = false;
  uint64_t lastId = 0;
  // Due time -> (id, task); ids of tasks not cancelled yet (pending or posted).
  std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> timers;
  std::set<uint64_t> live;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs;
};

MainQueueScheduler::MainQueueScheduler() : shared_(std::make_shared<Shared>()) {
  timer_ = std::thread([this] { timerLoop(); });
  worker_ = std::thread([this] { workerLoop(); });
}

MainQueueScheduler::~MainQueueScheduler() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    shared_->live.clear();
  }
  shared_->timerWake.notify_all();
  shared_->jobWake.notify_all();
  timer_.join();
  worker_.join();
}

double MainQueueScheduler::now() const {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

uint64_t MainQueueScheduler::postDelayed(double delaySeconds, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  const uint64_t id = ++shared_->lastId;
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, delaySeconds)));
  const auto added = shared_->timers.emplace(due, std::make_pair(id, std::move(task)));
  shared_->live.insert(id);
  // The timer thread sleeps until the earliest due time: only a new earliest
  // one changes that.
  if (added == shared_->timers.begin()) shared_->timerWake.notify_all();
  return id;
}

void MainQueueScheduler::cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->live.erase(id);
  for (auto it = shared_->timers.begin(); it != shared_->timers.end(); ++it) {
    if (it->second.first == id) {
      shared_->timers.erase(it);
      break;
    }
  }
}

void MainQueueScheduler::runInBackground(std::function<void()> work, std::function<void()> done) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->jobs.emplace_back(std::move(work), std::move(done));
  shared_->jobWake.notify_all();
}

void MainQueueScheduler::timerLoop() {
  std::shared_ptr<Shared> shared = shared_;
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->stopping) {
    if (shared->timers.empty()) {
      shared->timerWake.wait(lock);
      continue;
    }
    auto first = shared->timers.begin();
    if (Clock::now() < first->first) {
      // A copy: the wait unlocks, and a cancel may free the entry meanwhile.
      const Clock::time_point due = first->first;
      shared->timerWake.wait_until(lock, due);
      continue;
    }
    const uint64_t id = first->second.first;
    std::function<void()> task = std::move(first->second.second);
    shared->timers.erase(first);
    // Runs only if nobody cancelled it between now and its turn on the queue.
    orvan::MainQueue::post([shared, id, task = std::move(task)] {
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->live.erase(id) == 0) return;
      }
      task();
    });
  }
}

void MainQueueScheduler::workerLoop() {
  std::shared_ptr<Shared> shared = shared_;
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!shared->stopping) {
    if (shared->jobs.empty()) {
      shared->jobWake.wait(lock);
      continue;
    }
    auto job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    job.first();
    lock.lock();
    if (shared->stopping) break;
    orvan::MainQueue::post([shared, done = std::move(job.second)] {
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->stopping) return;
      }
      done();
    });
  }
}

}  // namespace kestov
