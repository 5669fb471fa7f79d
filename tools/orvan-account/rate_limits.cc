#include "rate_limits.h"

#include <arpa/inet.h>

#include <cstring>

namespace orvan::internal {
namespace {

constexpr size_t kIpv6PrefixBytes = 8;  // a /64
constexpr size_t kMappedIpv4Offset = 12;

}  // namespace

std::string RateLimitSource(const std::string& address) {
  // A link-local address carries its interface after '%'.
  const std::string bare = address.substr(0, address.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v6.s6_addr[kMappedIpv4Offset], text, sizeof text)) return text;
    return address;
  }
  std::memset(&v6.s6_addr[kIpv6PrefixBytes], 0, sizeof v6.s6_addr - kIpv6PrefixBytes);
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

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
