// Where the access password lives. A host keeps only the salt and the key
// derived from its password, never the password; a controller may remember the
// derived key per host device. Both sit in the user's secret store.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

#include "session/pairing/access_password.h"

namespace kestov {

// The host's access password (written by the settings page, read by the host).
class IAccessPasswordStore {
 public:
  virtual ~IAccessPasswordStore() = default;
  // The current salt and key; nothing when no access password is set.
  virtual std::optional<PasswordKey> load() = 0;
};

// Keys a controller remembered, by host device id.
class IRememberedKeyStore {
 public:
  virtual ~IRememberedKeyStore() = default;
  virtual std::optional<PasswordKey> load(const std::string& deviceId) = 0;
  virtual bool save(const std::string& deviceId, const PasswordKey& key) = 0;
  virtual void forget(const std::string& deviceId) = 0;
};

}  // namespace kestov
