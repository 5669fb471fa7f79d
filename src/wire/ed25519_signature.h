// Ed25519 detached signatures (RFC 8032) over raw bytes: the update manifest's
// ".sig" file is one, written by the signing tool and checked by the updater.
// Private keys travel as PEM (PKCS#8, as `openssl genpkey -algorithm ed25519`
// writes them); public keys as their 32 raw bytes. Pure functions, free-threaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::wire {

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// True only for a 64-byte signature that a 32-byte public key accepts over
// `message` (empty allowed). A key that is no valid curve point gives false.
bool Ed25519Verify(std::string_view message, std::string_view signature, std::string_view publicKey);

// A fresh private key as PEM; "" only if OpenSSL fails.
std::string Ed25519GenerateKeyPem();

// The 32-byte public key of a PEM private key; std::nullopt when the text is
// not an Ed25519 private key.
std::optional<std::string> Ed25519PublicKeyOf(std::string_view privateKeyPem);

// The 64-byte signature of `message`; std::nullopt when the text is not an
// Ed25519 private key.
std::optional<std::string> Ed25519Sign(std::string_view message, std::string_view privateKeyPem);

}  // namespace orvan::wire
