// Counters of attempts per key (client source, e-mail) over a window: the
// account server's request and sign-in limits. Client addresses are keyed by
// ClientSource (an IPv6 /64 as one). In memory only: a restart forgets them.
//
// Thread contract: the server's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "client_source.h"

namespace orvan::internal {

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
