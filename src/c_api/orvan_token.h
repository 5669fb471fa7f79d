// Text helpers for the SDK's tokens and URLs. Stateless, free-threaded, and
// never throwing: bad input yields an empty or invalid result.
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

// Decodes standard or URL-safe base64 (mixed allowed); padding and blanks are
// skipped wherever they stand, trailing bits dropped. Any other character gives
// an empty result.
std::string OrvanBase64DecodeForgiving(std::string_view text);

// The pieces between '|' characters, empty pieces kept: n pipes give n + 1 entries.
std::vector<std::string> OrvanSplitPipes(std::string_view text);

// Reads base64("vhost|channelName|userId|expire|interactive|hmac[|...]").
// The last two fields are for the server and are not checked here.
OrvanSignalingTokenInfo OrvanParseSignalingToken(std::string_view token);

// The first '|' field of the decoded token; empty when it does not decode.
std::string OrvanExtractVhost(std::string_view token);

// The host part of a URL (scheme and user information skipped); empty for an empty URL.
std::string OrvanHostFromUrl(std::string_view url);

}  // namespace orvan::internal
