// Join tokens: base64 of "vhost|channel|user|expire|interactive|hmac", where
// expire is in Unix seconds, interactive is "1" or "0", and hmac is the
// lower-case hex HMAC-SHA256 of the first five fields under the server's key.
// The server mints and verifies them; the SDK only reads the fields it can
// read without the key. Pure functions, free-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::wire {

inline constexpr char kJoinTokenSeparator = '|';
inline constexpr size_t kJoinTokenFields = 6;

struct JoinToken {
  std::string vhost;
  std::string channel;
  std::string user;
  int64_t expire = 0;       // Unix seconds
  bool interactive = true;  // false: may join but not publish
};

enum class JoinTokenCheck { kOk, kMissing, kMalformed, kBadSignature, kExpired };

// Checks `text` against `key` at `nowSeconds`; fills `out` only on kOk.
JoinTokenCheck VerifyJoinToken(std::string_view text, std::string_view key, int64_t nowSeconds,
                               JoinToken* out);

// Signed token text (standard base64 with padding). The fields must be usable
// (see JoinTokenFieldIsUsable).
std::string MintJoinToken(const JoinToken& token, std::string_view key);

// A vhost, channel or user id may be used in a token: not empty, no '|'.
bool JoinTokenFieldIsUsable(std::string_view field);

// What a client reads from a token it cannot verify: the first three fields
// (not empty) and expire. The interactive flag and the signature are the
// server's business and are not checked; fields after the sixth are ignored.
struct JoinTokenClaims {
  std::string vhost;
  std::string channel;
  std::string user;
  // strtoll-like: leading blanks and a sign, digits up to the first other
  // character; no digits or an out-of-range value give 0.
  int64_t expire = 0;
};
std::optional<JoinTokenClaims> ReadJoinToken(std::string_view text);

// The first field of the decoded token (the whole text when it has no '|');
// empty when the token does not decode.
std::string ReadJoinTokenVhost(std::string_view text);

// The decoded text's fields between '|' characters, empty ones kept: n
// separators give n + 1 fields.
std::vector<std::string_view> SplitJoinTokenFields(std::string_view decoded);

// Now, on the clock of `expire`.
int64_t UnixSecondsNow();

}  // namespace orvan::wire
