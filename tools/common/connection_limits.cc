#include "connection_limits.h"

#include "client_source.h"

namespace orvan::internal {
namespace {

void Decrement(std::map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string& identity, const std::string& address) {
  const std::string source = ClientSource(address);
  std::lock_guard<std::mutex> lock(mutex_);
  if (maxPerAddress_ > 0) {
    auto it = perAddress_.find(source);
    if (it != perAddress_.end() && it->second >= maxPerAddress_) return Verdict::kTooManyForAddress;
  }
  if (maxPerToken_ > 0 && !identity.empty()) {
    auto it = perToken_.find(identity);
    if (it != perToken_.end() && it->second >= maxPerToken_) return Verdict::kTooManyForToken;
  }
  ++perAddress_[source];
  if (!identity.empty()) ++perToken_[identity];
  return Verdict::kAdmitted;
}

void ConnectionLimits::release(const std::string& identity, const std::string& address) {
  const std::string source = ClientSource(address);
  std::lock_guard<std::mutex> lock(mutex_);
  Decrement(perAddress_, source);
  if (!identity.empty()) Decrement(perToken_, identity);
}

}  // namespace orvan::internal
