// Counters of attempts per key (client address, e-mail) over a window: the
// account server's request and sign-in limits. In memory only: a restart
// forgets them.
//
// Thread contract: the server's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace orvan::internal {

// The key a client address is counted under: an IPv4 address as it is (also
// when written as IPv4-mapped IPv6), an IPv6 address by its /64 (one host
// commonly holds a whole /64, so per-address limits would not hold it back).
std::string RateLimitSource(const std::string& address);

class WindowCounter {
 public:
  using Clock = std::chrono::steady_clock;

  WindowCounter(int limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}

  // Counts one event for `key`; false when the key had used up its window already.
  bool take(const std::string& key, Clock::time_point now);
  // Whether `key` has used up its window (without counting).
  bool exhausted(const std::string& key, Clock::time_point now) const;
  // Counts without refusing (failures), and forgets a key (success).
  void note(const std::string& key, Clock::time_point now);
  void forget(const std::string& key) { entries_.erase(key); }
  // Takes back one note() that turned out not to be a failure.
  void undo(const std::string& key);
  // Drops keys whose window has passed; call now and then.
  void prune(Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point start;
    int count = 0;
  };
  Entry& current(const std::string& key, Clock::time_point now);

  int limit_;
  std::chrono::milliseconds window_;
  std::map<std::string, Entry> entries_;
};

}  // namespace orvan::internal
