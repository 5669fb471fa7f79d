#include "account/device_key.h"

#include "account/account_log.h"
#include "wire/ed25519_signature.h"
#include "wire/hmac_hex.h"

namespace kestov {
namespace {

// As long as a device id: 32 lower-case hex digits.
constexpr size_t kInstallIdLength = 32;
constexpr char kInstallIdContext[] = "vexi-account-install\n";

}  // namespace

std::optional<std::string> LoadOrCreateDeviceKey(ISecretStore& secrets) {
  if (std::optional<std::string> stored = secrets.secret(kDeviceKeySecret)) {
    if (orvan::wire::Ed25519PublicKeyOf(*stored)) return stored;
    AccountLog("[账号] 本机设备密钥损坏,换一把新的");
  }
  std::string pem = orvan::wire::Ed25519GenerateKeyPem();
  if (pem.empty() || !secrets.setSecret(kDeviceKeySecret, pem)) {
    AccountLog("[账号] 本机设备密钥存不下 (" + secrets.backendName() + ")");
    return std::nullopt;
  }
  return pem;
}

std::string AccountInstallId(const std::string& deviceId, const std::string& cachedInstallId,
                             const std::string& deviceKeyPem) {
  if (!deviceId.empty() && cachedInstallId == deviceId) return deviceId;
  std::optional<std::string> publicKey = orvan::wire::Ed25519PublicKeyOf(deviceKeyPem);
  if (!publicKey) return deviceId;
  return orvan::wire::Sha256Hex(kInstallIdContext + *publicKey).substr(0, kInstallIdLength);
}

}  // namespace kestov
