// The account server's input rules, pure functions: what an e-mail, a device
// or user id, an install id and a password may be.
#pragma once

#include <string>
#include <string_view>

namespace orvan::internal {

inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kMaxPasswordBytes = 128;
inline constexpr size_t kMaxIdChars = 64;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxPlatformBytes = 32;
// Devices an account may save by hand.
inline constexpr size_t kMaxSavedDevices = 100;

// 1 to 64 ASCII letters or digits: device ids, user ids, install ids.
bool IsPlainId(std::string_view id);
// local@domain with a dot in the domain, printable ASCII without spaces, at most 254 bytes.
bool IsEmail(std::string_view email);
// The e-mail as stored: ASCII letters lower-cased.
std::string NormalizedEmail(std::string_view email);
// 8 to 128 characters (UTF-8 code points).
bool IsAcceptablePassword(std::string_view password);
// Valid UTF-8 without control characters, at most `maxBytes`: names and platforms.
bool IsDisplayText(std::string_view text, size_t maxBytes);

}  // namespace orvan::internal
