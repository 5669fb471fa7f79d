#include "shell/signaling_token.h"

#include <ctime>

#include "wire/base64.h"
#include "wire/hmac_hex.h"

namespace kestov {

bool SignalingToken::isValidInteractiveId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> SignalingToken::tokenForChannel(const std::string& channel,
                                                           const std::string& userId,
                                                           const std::string& vhost,
                                                           const std::string& key,
                                                           double validSeconds) {
  return tokenAt(static_cast<int64_t>(time(nullptr)), channel, userId, vhost, key, validSeconds);
}

std::optional<std::string> SignalingToken::tokenAt(int64_t nowSeconds, const std::string& channel,
                                                   const std::string& userId,
                                                   const std::string& vhost,
                                                   const std::string& key, double validSeconds) {
  if (vhost.empty() || key.empty() || !isValidInteractiveId(channel) ||
      !isValidInteractiveId(userId))
    return std::nullopt;
  double wanted = validSeconds > 0 ? validSeconds : static_cast<double>(kDefaultTokenLifetimeSeconds);
  int64_t lifetime = wanted >= static_cast<double>(kLongestTokenLifetimeSeconds)
                         ? kLongestTokenLifetimeSeconds
                         : static_cast<int64_t>(wanted);
  std::string payload = vhost + "|" + channel + "|" + userId + "|" +
                        std::to_string(nowSeconds + lifetime) + "|interactive";
  std::string signature = orvan::wire::HmacSha256Hex(key, payload);
  if (signature.empty()) return std::nullopt;
  return orvan::wire::Base64Encode(payload + "|" + signature);
}

}  // namespace kestov
