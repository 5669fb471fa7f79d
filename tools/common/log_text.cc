#include "log_text.h"

namespace orvan::internal {

bool LogThrottle::allow(size_t* heldBack) {
  const auto now = std::chrono::steady_clock::now();
  if (wrote_ && now - last_ < period_) {
    ++held_;
    return false;
  }
  wrote_ = true;
  last_ = now;
  *heldBack = held_;
  held_ = 0;
  return true;
}

}  // namespace orvan::internal
