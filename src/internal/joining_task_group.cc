#include "internal/joining_task_group.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/thread_signal_stack.h"
#include "internal/webrtc_compat.h"

namespace orvan::diagnostics {

JoiningTaskGroup::~JoiningTaskGroup() { joinAll(); }

bool JoiningTaskGroup::launch(std::function<void()> fn) {
  std::lock_guard<std::mutex> tasksGuard(taskLock_);
  if (stopped()) return false;

  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread(), done});
  try {
    tasks_.back().thread = std::thread([fn = std::move(fn), done] {
      orvan::internal::EnsureThreadSignalStack();
      // An escaping exception would end the whole process.
      try {
        fn();
      } catch (const std::exception& e) {
        RTC_LOG(LS_ERROR) << "[SdkRuntime] task failed: " << e.what();
      } catch (...) {
        RTC_LOG(LS_ERROR) << "[SdkRuntime] task failed";
      }
      done->store(true);
    });
  } catch (...) {
    tasks_.pop_back();
    throw;
  }
  return true;
}

bool JoiningTaskGroup::waitFor(int64_t durationMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
  std::unique_lock<std::mutex> stopGuard(stopLock_);
  const bool stoppedEarly = wake_.wait_until(stopGuard, deadline, [this] { return stop_; });
  return !stoppedEarly;
}

void JoiningTaskGroup::joinAll() {
  {
    std::lock_guard<std::mutex> stopGuard(stopLock_);
    stop_ = true;
  }
  wake_.notify_all();

  std::list<Task> taken;
  {
    std::lock_guard<std::mutex> tasksGuard(taskLock_);
    taken.swap(tasks_);
  }
  for (Task& task : taken) {
    if (!task.thread.joinable()) continue;
    // A task that ends the process runs the exit sequence on its own thread.
    if (task.thread.get_id() == std::this_thread::get_id()) {
      task.thread.detach();
    } else {
      task.thread.join();
    }
  }
}

bool JoiningTaskGroup::stopped() const {
  std::lock_guard<std::mutex> stopGuard(stopLock_);
  return stop_;
}

bool JoiningTaskGroup::idle() const {
  std::lock_guard<std::mutex> tasksGuard(taskLock_);
  for (const Task& task : tasks_) {
    if (!task.done->load()) return false;
  }
  return true;
}

}  // namespace orvan::diagnostics
