#include "session/pairing/access_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "session/pairing/secure_random.h"
#include "wire/hmac_hex.h"

namespace kestov {
namespace {

// Versioned label in front of every proof: 28 ASCII characters, shared by both
// ends. A new proof scheme gets a new label (v002: bound to the subject).
constexpr std::string_view kProofLabel = "kestovvexi-access-proof-v002";
static_assert(kProofLabel.size() == 28);

constexpr std::string_view kRememberedVersion = "v1";
constexpr size_t kDerivedKeyBytes = 32;
constexpr size_t kSaltBytes = 16;

}  // namespace

bool IsHexOfLength(std::string_view text, size_t length) {
  return text.size() == length && orvan::wire::IsLowerHex(text);
}

std::optional<std::string> VexiDerivePasswordKey(std::string_view password, std::string_view salt) {
  if (password.empty() || password.size() > kPasswordMaxBytes) return std::nullopt;
  if (!IsHexOfLength(salt, kSaltHexLength)) return std::nullopt;
  unsigned char key[kDerivedKeyBytes];
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()),
                                   static_cast<int>(salt.size()), kPasswordKeyRounds, EVP_sha256(),
                                   sizeof key, key);
  std::optional<std::string> hex;
  if (ok == 1) hex = orvan::wire::HexEncode(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return hex;
}

std::optional<std::string> VexiPasswordProof(std::string_view salt, std::string_view key,
                                             const ProofSubject& subject) {
  if (!IsHexOfLength(salt, kSaltHexLength) || !IsHexOfLength(subject.nonce, kNonceHexLength) ||
      !IsHexOfLength(key, kKeyHexLength)) {
    return std::nullopt;
  }
  const std::string mac = SubjectProof(kProofLabel, key, salt, subject);
  if (mac.empty()) return std::nullopt;
  return std::string(subject.nonce) + "," + mac;
}

std::string NewPasswordSalt() { return RandomHex(kSaltBytes); }

std::optional<PasswordKey> DeriveNewPasswordKey(std::string_view password) {
  PasswordKey result;
  result.salt = NewPasswordSalt();
  if (result.salt.empty()) return std::nullopt;
  std::optional<std::string> key = VexiDerivePasswordKey(password, result.salt);
  if (!key) return std::nullopt;
  result.key = std::move(*key);
  return result;
}

std::string EncodeRememberedKey(const PasswordKey& key) {
  return std::string(kRememberedVersion) + ":" + key.salt + ":" + key.key;
}

std::optional<PasswordKey> DecodeRememberedKey(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != kRememberedVersion) return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  PasswordKey key{std::string(rest.substr(0, second)), std::string(rest.substr(second + 1))};
  if (!IsHexOfLength(key.salt, kSaltHexLength) || !IsHexOfLength(key.key, kKeyHexLength)) return std::nullopt;
  return key;
}

}  // namespace kestov
