#include "c_api/pin_count.h"

#include <chrono>

namespace orvan::capi {

void PinCount::pin(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++total_;
  ++perThread_[thread];
}

void PinCount::release(std::thread::id thread) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perThread_.find(thread);
    if (it != perThread_.end() && --it->second == 0) perThread_.erase(it);
    --total_;
  }
  released_.notify_all();
}

bool PinCount::heldBy(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return perThread_.count(thread) != 0;
}

void PinCount::waitForOthers(int32_t timeoutMs, const Progress& progress) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  auto own = [&] {
    auto it = perThread_.find(self);
    return it == perThread_.end() ? 0 : it->second;
  };
  while (true) {
    const bool done = released_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return total_ == own(); });
    if (done) return;
    if (progress) progress(total_ - own());
  }
}

}  // namespace orvan::capi
