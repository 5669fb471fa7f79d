#include "session/controller/secret_password_stores.h"

namespace kestov {

std::optional<PasswordKey> SecretAccessPasswordStore::load() {
  const std::optional<std::string> text = secrets_.secret(kAccessPasswordSecret);
  if (!text) return std::nullopt;
  return DecodeRememberedKey(*text);
}

bool SecretAccessPasswordStore::write(ISecretStore& secrets, const std::string& password) {
  const std::optional<PasswordKey> key = DeriveNewPasswordKey(password);
  return key && secrets.setSecret(kAccessPasswordSecret, EncodeRememberedKey(*key));
}

bool SecretAccessPasswordStore::clear(ISecretStore& secrets) { return secrets.removeSecret(kAccessPasswordSecret); }

std::optional<PasswordKey> SecretRememberedKeyStore::load(const std::string& deviceId) {
  if (deviceId.empty()) return std::nullopt;
  const std::optional<std::string> text = secrets_.secret(kRememberedKeyPrefix + deviceId);
  if (!text) return std::nullopt;
  return DecodeRememberedKey(*text);
}

bool SecretRememberedKeyStore::save(const std::string& deviceId, const PasswordKey& key) {
  if (deviceId.empty()) return false;
  return secrets_.setSecret(kRememberedKeyPrefix + deviceId, EncodeRememberedKey(key));
}

void SecretRememberedKeyStore::forget(const std::string& deviceId) {
  if (!deviceId.empty()) secrets_.removeSecret(kRememberedKeyPrefix + deviceId);
}

}  // namespace kestov
