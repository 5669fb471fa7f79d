// Join tokens: base64 of "vhost|channelName|userId|expire|interactive|hmac",
// where hmac is the lower-case hex HMAC-SHA256 of the first five fields under
// the server's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvan::internal {

struct JoinToken {
  std::string vhost;
  std::string channel;
  std::string user;
  int64_t expire = 0;       // Unix seconds
  bool interactive = true;  // false: may join but not publish
};

enum class TokenCheck { kOk, kMissing, kMalformed, kBadSignature, kExpired };

// Checks `text` against `key` at `nowSeconds`; fills `out` only on kOk.
TokenCheck VerifyJoinToken(std::string_view text, std::string_view key, int64_t nowSeconds,
                           JoinToken* out);

// Signed token text (standard base64 with padding). The fields must not
// contain '|' (see FieldIsUsable).
std::string MintJoinToken(const JoinToken& token, std::string_view key);

// A vhost, channel or user id may be used in a token: not empty, no '|'.
bool FieldIsUsable(std::string_view field);

// Lower-case hex HMAC-SHA256.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Standard and URL-safe alphabets, padding optional; false on any other byte
// or a truncated final group.
bool Base64Decode(std::string_view text, std::string* out);
std::string Base64Encode(std::string_view bytes);

}  // namespace orvan::internal
