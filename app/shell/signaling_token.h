// Local signaling tokens: base64 of "vhost|channel|user|expiry|interactive|
// hmac", the hmac being lower-case hex HMAC-SHA256 under the signing key of
// the first five fields. Used only when no account service hands out tokens.
// Pure functions, free-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestov {

inline constexpr int64_t kDefaultTokenLifetimeSeconds = 86400;
inline constexpr int64_t kLongestTokenLifetimeSeconds = 85800;

class SignalingToken {
 public:
  // Non-empty and only ASCII letters and digits.
  static bool isValidInteractiveId(const std::string& id);
  // nullopt when the vhost or key is empty or an id is not an interactive id.
  static std::optional<std::string> tokenForChannel(const std::string& channel,
                                                    const std::string& userId,
                                                    const std::string& vhost,
                                                    const std::string& key, double validSeconds);
  // The same at a given time (tests).
  static std::optional<std::string> tokenAt(int64_t nowSeconds, const std::string& channel,
                                            const std::string& userId, const std::string& vhost,
                                            const std::string& key, double validSeconds);
};

}  // namespace kestov
