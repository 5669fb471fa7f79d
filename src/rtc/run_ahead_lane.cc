#include "rtc/run_ahead_lane.h"

#include <utility>

namespace orvan::internal {

namespace {

thread_local bool keepsOrder = false;

}  // namespace

RunAheadLane::KeepsOrder::KeepsOrder() : before_(keepsOrder) { keepsOrder = true; }

RunAheadLane::KeepsOrder::~KeepsOrder() { keepsOrder = before_; }

bool RunAheadLane::offer(absl::AnyInvocable<void() &&>& task) {
  rtc::Thread* from = from_.load(std::memory_order_acquire);
  if (from == nullptr || (!keepsOrder && rtc::Thread::Current() != from)) return false;
  webrtc::MutexLock lock(&mutex_);
  tasks_.push_back(std::move(task));
  count_.fetch_add(1, std::memory_order_release);
  return true;
}

void RunAheadLane::run() {
  if (running_ || count_.load(std::memory_order_acquire) == 0) return;
  running_ = true;
  for (;;) {
    absl::AnyInvocable<void() &&> task;
    {
      webrtc::MutexLock lock(&mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    std::move(task)();
  }
  running_ = false;
}

}  // namespace orvan::internal
