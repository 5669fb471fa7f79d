#include "session/protocol/log_budget.h"

#include <algorithm>
#include <chrono>

namespace kestov {

LogBudget::LogBudget(double burstLines, double linesPerSecond, Clock clock)
    : burst_(burstLines), perSecond_(linesPerSecond), clock_(std::move(clock)), tokens_(burstLines) {
  refilledAt_ = now();
}

double LogBudget::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool LogBudget::take(uint64_t* heldBack) {
  *heldBack = 0;
  const double at = now();
  tokens_ = std::min(burst_, tokens_ + std::max(0.0, at - refilledAt_) * perSecond_);
  refilledAt_ = at;
  if (tokens_ < 1) {
    ++heldBack_;
    return false;
  }
  tokens_ -= 1;
  *heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

}  // namespace kestov
