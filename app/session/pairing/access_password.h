// The access password's cryptography: the derived key, the proof a controller
// answers a challenge with, salts, and the text form of a remembered key.
// Pure functions, free-threaded; the derivation is slow (600,000 rounds) and
// belongs on a background thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/pairing/pairing_proof.h"

namespace kestov {

inline constexpr int kPasswordKeyRounds = 600000;
inline constexpr size_t kPasswordMaxBytes = 512;
inline constexpr size_t kSaltHexLength = 32;
inline constexpr size_t kNonceHexLength = 32;
inline constexpr size_t kKeyHexLength = 64;

// A salt and the key derived from the password with it: all a host keeps of
// its access password, and all a controller remembers.
struct PasswordKey {
  std::string salt;  // 32 lower-case hex
  std::string key;   // 64 lower-case hex
  bool operator==(const PasswordKey&) const = default;
};

// Whether `text` is `length` characters of 0-9a-f.
bool IsHexOfLength(std::string_view text, size_t length);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes (1 to 512) with the salt's
// 32 ASCII characters as salt, 600,000 rounds, 32 bytes, as 64 lower-case hex.
// Nothing for a bad password or salt, or when the derivation fails.
std::optional<std::string> VexiDerivePasswordKey(std::string_view password, std::string_view salt);

// "<nonce>,<hmac>": HMAC-SHA256 keyed with the key's 64 hex characters over a
// versioned label, the salt and the proof's subject (host channel, controller
// user id and device id, nonce; see pairing_proof.h), so that an answer made
// for one host and one controller is worth nothing elsewhere. Nothing unless
// salt and nonce are 32 and key 64 hex and the subject is complete.
std::optional<std::string> VexiPasswordProof(std::string_view salt, std::string_view key,
                                             const ProofSubject& subject);

// A new salt: 16 random bytes as 32 lower-case hex ("" when the generator fails).
std::string NewPasswordSalt();

// Derives a new salt and key for `password`; nothing for an unusable password.
std::optional<PasswordKey> DeriveNewPasswordKey(std::string_view password);

// The stored form of a remembered key, "v1:<salt>:<key>", and its reading
// (nothing unless it is exactly that shape).
std::string EncodeRememberedKey(const PasswordKey& key);
std::optional<PasswordKey> DecodeRememberedKey(std::string_view text);

}  // namespace kestov
