// The account server's secrets: Argon2id password hashes (libsodium), random
// tokens, codes and keys, and the digests under which tokens are stored.
// Free-threaded; AccountSecretsInit() once before any other call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::internal {

// False when libsodium cannot start (no entropy source).
bool AccountSecretsInit();

// Argon2id in libsodium's self-describing string form (salt and costs inside);
// empty when out of memory.
std::string HashPassword(std::string_view password);
bool PasswordMatches(std::string_view password, const std::string& stored);

// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);
// `digits` random decimal digits, the first not 0.
std::string RandomDigits(size_t digits);
// SHA-256 of `secret` as hex: what is stored for tokens, tickets and codes.
std::string SecretDigest(std::string_view secret);

}  // namespace orvan::internal
