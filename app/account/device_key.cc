#include "account/device_key.h"

#include "account/account_log.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace kestov {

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

std::string AccountInstallId(const std::string& deviceId, const std::string& deviceKeyPem) {
  std::optional<std::string> publicKey = orvan::wire::Ed25519PublicKeyOf(deviceKeyPem);
  if (!publicKey) return deviceId;
  return orvan::wire::DeviceKeyInstallId(*publicKey);
}

}  // namespace kestov
