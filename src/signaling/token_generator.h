// Time-limited access tokens of the query-string form, signed with HMAC-SHA256
// (wire::HmacSha256Hex).
#pragma once

#include <cstdint>
#include <string>

namespace orvan {

struct GeneratedToken {
  std::string token;
  // Seconds since the Unix epoch; the token's exprtime.
  int64_t expiresAt = 0;
};

// Stateless; any thread may call it. The key is always an argument and is
// never stored or logged.
class TokenManager {
 public:
  // "appid=..&userid=..&callid=..&signtime=..&exprtime=..&sign=<hex>". The
  // signature covers appId + userId + callId + signtime + exprtime with no
  // separators (what servers verify); in the query text each value is
  // percent-encoded so that "&" or "=" in a value cannot add parameters.
  static GeneratedToken generateToken(const std::string& appId, const std::string& userId,
                                      const std::string& callId, const std::string& key,
                                      int64_t validitySeconds);
  // Whole seconds since the Unix epoch.
  static int64_t getCurrentTimestamp();
  static bool isTokenExpired(int64_t expiresAt);
  // Negative once expired.
  static int64_t getSecondsUntilExpiry(int64_t expiresAt);
};

}  // namespace orvan
