// Lower-case hex, and the HMAC-SHA256 signatures written in it (join tokens,
// query-string tokens). Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::wire {

// Two lower-case hex digits per byte. Null or empty input gives "".
std::string HexEncode(const uint8_t* data, size_t size);
std::string HexEncode(std::string_view bytes);

// True when `text` holds only 0-9 and a-f (an empty text is).
bool IsLowerHex(std::string_view text);

// The bytes of an even-length hex text (either case); std::nullopt for an odd
// length or a character that is not a hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// SHA-256 of `data` as 64 lower-case hex digits; "" only if OpenSSL fails.
std::string Sha256Hex(std::string_view data);

// Number of hex digits in a HMAC-SHA256 signature.
inline constexpr size_t kHmacSha256HexLength = 64;

// HMAC-SHA256 of `data` under `key`, as 64 lower-case hex digits. An empty key
// is allowed; "" only if OpenSSL fails.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Constant-time comparison of two signatures, so a verifier does not reveal
// how many leading digits of a forged one were right. Texts of different
// lengths are unequal.
bool SignaturesEqual(std::string_view a, std::string_view b);

}  // namespace orvan::wire
