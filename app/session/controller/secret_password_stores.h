// The access-password stores over the user's secret store: the host's salt and
// derived key (never the password), and the keys a controller remembered per
// host device, both in the "v1:<salt>:<key>" form.
//
// Threads: main thread only (the secret store may block briefly).
#pragma once

#include <string>

#include "platform/secret_store.h"
#include "session/pairing/password_stores.h"

namespace kestov {

// Secret names.
inline constexpr const char* kAccessPasswordSecret = "VexiAccessPasswordKey";
inline constexpr const char* kRememberedKeyPrefix = "com.orvan.fennick.access-password/";

class SecretAccessPasswordStore : public IAccessPasswordStore {
 public:
  explicit SecretAccessPasswordStore(ISecretStore& secrets) : secrets_(secrets) {}
  std::optional<PasswordKey> load() override;
  // Sets the access password: a new salt and its derived key are stored (slow:
  // 600,000 rounds; call off the main thread). False for an unusable password
  // or when the store refuses.
  static bool write(ISecretStore& secrets, const std::string& password);
  static bool clear(ISecretStore& secrets);

 private:
  ISecretStore& secrets_;
};

class SecretRememberedKeyStore : public IRememberedKeyStore {
 public:
  explicit SecretRememberedKeyStore(ISecretStore& secrets) : secrets_(secrets) {}
  std::optional<PasswordKey> load(const std::string& deviceId) override;
  bool save(const std::string& deviceId, const PasswordKey& key) override;
  void forget(const std::string& deviceId) override;

 private:
  ISecretStore& secrets_;
};

}  // namespace kestov
