#include "signaling/token_generator.h"

#include <chrono>

#include "internal/webrtc_compat.h"
#include "wire/hmac_hex.h"
#include "wire/percent_encoding.h"

namespace orvan {

GeneratedToken TokenManager::generateToken(const std::string& appId, const std::string& userId,
                                           const std::string& callId, const std::string& key,
                                           int64_t validitySeconds) {
  const int64_t signTime = getCurrentTimestamp();
  // Wraps like the servers' arithmetic instead of overflowing.
  const int64_t exprTime =
      static_cast<int64_t>(static_cast<uint64_t>(signTime) + static_cast<uint64_t>(validitySeconds));
  const std::string signTimeText = std::to_string(signTime);
  const std::string exprTimeText = std::to_string(exprTime);
  const std::string signature = wire::HmacSha256Hex(key, appId + userId + callId + signTimeText + exprTimeText);

  GeneratedToken result;
  result.token = "appid=" + wire::PercentEncode(appId) + "&userid=" + wire::PercentEncode(userId) +
                 "&callid=" + wire::PercentEncode(callId) + "&signtime=" + signTimeText +
                 "&exprtime=" + exprTimeText + "&sign=" + signature;
  result.expiresAt = exprTime;
  RTC_LOG(LS_VERBOSE) << "Generated token, expires at: " << result.expiresAt;
  return result;
}

int64_t TokenManager::getCurrentTimestamp() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return micros.count() / 1000000;
}

bool TokenManager::isTokenExpired(int64_t expiresAt) { return getCurrentTimestamp() >= expiresAt; }

int64_t TokenManager::getSecondsUntilExpiry(int64_t expiresAt) { return expiresAt - getCurrentTimestamp(); }

}  // namespace orvan
