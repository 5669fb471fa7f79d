// Text helpers for the SDK's tokens and URLs. Stateless, free-threaded, and
// never throwing: bad input yields an empty or invalid result. The join token
// format itself is wire's (wire/join_token.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::internal {

// The fields the SDK reads from a signaling token. An invalid result has empty
// strings, expire 0 and valid false.
struct OrvanSignalingTokenInfo {
  std::string vhost;
  std::string channelName;
  std::string userId;
  int64_t expire = 0;
  bool valid = false;
};

// Reads base64("vhost|channelName|userId|expire|interactive|hmac[|...]") with
// wire::ReadJoinToken. The last two fields are for the server and are not
// checked here.
OrvanSignalingTokenInfo OrvanParseSignalingToken(std::string_view token);

// The lenient base64 reading of tokens (wire::Base64DecodeForgiving).
std::string OrvanBase64DecodeForgiving(std::string_view text);
// The pieces between '|' characters, empty ones kept: n bars give n + 1.
std::vector<std::string> OrvanSplitPipes(std::string_view text);
// The first '|' field of the leniently decoded token (all of it without a
// '|'); empty when the token is empty or does not decode.
std::string OrvanExtractVhost(std::string_view token);

// The host part of a URL (scheme and user information skipped); empty for an empty URL.
std::string OrvanHostFromUrl(std::string_view url);

}  // namespace orvan::internal
