// Open connections counted per token identity and per client source (an
// address, an IPv6 /64 as one: ClientSource), with a limit on each; what a
// handshake is checked against before it is accepted.
//
// Thread contract: any thread (one table for every I/O thread, touched at
// handshake and close only).
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace orvan::internal {

class ConnectionLimits {
 public:
  enum class Verdict { kAdmitted, kTooManyForToken, kTooManyForAddress };

  // 0: no limit of that kind.
  ConnectionLimits(int maxPerToken, int maxPerAddress)
      : maxPerToken_(maxPerToken), maxPerAddress_(maxPerAddress) {}

  // Counts the connection when admitted. An empty identity (no valid token)
  // is counted per address only.
  Verdict admit(const std::string& identity, const std::string& address);
  // Undoes one admit() that returned kAdmitted.
  void release(const std::string& identity, const std::string& address);

  int maxPerToken() const { return maxPerToken_; }
  int maxPerAddress() const { return maxPerAddress_; }

 private:
  int maxPerToken_;
  int maxPerAddress_;
  std::mutex mutex_;
  std::map<std::string, int> perToken_;
  std::map<std::string, int> perAddress_;
};

}  // namespace orvan::internal
