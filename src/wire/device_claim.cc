#include "wire/device_claim.h"

#include "wire/base64.h"
#include "wire/ed25519_signature.h"
#include "wire/hmac_hex.h"

namespace orvan::wire {
namespace {

// Keeps a signature made for this exchange from standing for any other
// message signed with an Ed25519 key.
constexpr char kClaimContext[] = "orvan-device-claim-v1";
constexpr char kInstallIdContext[] = "vexi-account-install\n";
constexpr size_t kInstallIdLength = 32;
// A challenge nonce is a few dozen characters; anything far longer is not ours.
constexpr size_t kMaxNonceBytes = 256;

std::string TextField(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string DeviceClaimMessage(std::string_view nonce, std::string_view installId) {
  std::string message(kClaimContext);
  // Lengths first: no two (nonce, install id) pairs give the same bytes.
  message += '\n' + std::to_string(nonce.size()) + ':' + std::string(nonce);
  message += '\n' + std::to_string(installId.size()) + ':' + std::string(installId);
  return message;
}

std::optional<DeviceClaim> SignDeviceClaim(std::string_view nonce, std::string_view installId,
                                           std::string_view privateKeyPem) {
  std::optional<std::string> publicKey = Ed25519PublicKeyOf(privateKeyPem);
  if (!publicKey) return std::nullopt;
  std::optional<std::string> signature = Ed25519Sign(DeviceClaimMessage(nonce, installId), privateKeyPem);
  if (!signature) return std::nullopt;
  return DeviceClaim{std::move(*publicKey), std::move(*signature)};
}

std::string DeviceKeyInstallId(std::string_view publicKey) {
  return Sha256Hex(kInstallIdContext + std::string(publicKey)).substr(0, kInstallIdLength);
}

bool VerifyDeviceClaim(std::string_view nonce, std::string_view installId, const DeviceClaim& claim) {
  if (nonce.empty() || nonce.size() > kMaxNonceBytes) return false;
  return Ed25519Verify(DeviceClaimMessage(nonce, installId), claim.signature, claim.publicKey);
}

void AddDeviceClaim(nlohmann::json& hello, const DeviceClaim& claim) {
  hello[kDeviceClaimKeyField] = Base64Encode(claim.publicKey);
  hello[kDeviceClaimSignatureField] = Base64Encode(claim.signature);
}

std::optional<DeviceClaim> ReadDeviceClaim(const nlohmann::json& hello) {
  if (!hello.is_object()) return std::nullopt;
  DeviceClaim claim;
  if (!Base64Decode(TextField(hello, kDeviceClaimKeyField), &claim.publicKey) ||
      !Base64Decode(TextField(hello, kDeviceClaimSignatureField), &claim.signature) ||
      claim.publicKey.size() != kEd25519PublicKeyBytes || claim.signature.size() != kEd25519SignatureBytes) {
    return std::nullopt;
  }
  return claim;
}

nlohmann::json LiveChallenge(const std::string& nonce) {
  return {{"type", kLiveChallengeType}, {kLiveChallengeNonceField, nonce}};
}

std::string LiveChallengeNonce(const nlohmann::json& message) {
  if (!message.is_object() || TextField(message, "type") != kLiveChallengeType) return {};
  std::string nonce = TextField(message, kLiveChallengeNonceField);
  return nonce.size() <= kMaxNonceBytes ? nonce : std::string();
}

}  // namespace orvan::wire
