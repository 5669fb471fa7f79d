#include "rate_limits.h"

namespace orvan::internal {

WindowCounter::Entry& WindowCounter::current(const std::string& key, Clock::time_point now) {
  Entry& entry = entries_[key];
  if (entry.count == 0 || now - entry.start >= window_) {
    entry.start = now;
    entry.count = 0;
  }
  return entry;
}

bool WindowCounter::take(const std::string& key, Clock::time_point now) {
  Entry& entry = current(key, now);
  if (entry.count >= limit_) return false;
  ++entry.count;
  return true;
}

bool WindowCounter::exhausted(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  return it != entries_.end() && now - it->second.start < window_ && it->second.count >= limit_;
}

void WindowCounter::note(const std::string& key, Clock::time_point now) {
  Entry& entry = current(key, now);
  // Reaching the limit starts a whole window of refusals.
  if (++entry.count == limit_) entry.start = now;
}

void WindowCounter::undo(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.count > 0) --it->second.count;
}

void WindowCounter::prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.start >= window_ ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace orvan::internal
