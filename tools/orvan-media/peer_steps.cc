#include "peer_steps.h"

#include <algorithm>

namespace orvan::media {

void StepTimes::mark(const char* step) {
  const auto now = std::chrono::steady_clock::now();
  text_ += (text_.empty() ? "" : ", ") + std::string(step) + " " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
  last_ = now;
}

bool PeerObserver::waitGathered(std::chrono::milliseconds timeout, std::chrono::milliseconds settle, bool withTcp) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!gathered_) {
    auto until = deadline;
    if (firstUdp_ && !withTcp) until = std::min(until, *firstUdp_ + settle);
    if (std::chrono::steady_clock::now() >= until) return firstUdp_.has_value();
    changed_.wait_until(lock, until);
  }
  return true;
}

}  // namespace orvan::media
