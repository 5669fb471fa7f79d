// The host user's login password for remote unlocking, in the user's secret
// store (the Secret Service, else the user-only secrets file): written by the
// GUI after PAM accepted it, read by the host to type into the screen locker
// and by the system-dialog filling. The feature is on exactly while a
// non-empty password is stored. The password is never logged.
// Threads: any one thread at a time (the secret store may block briefly).
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace kestov {

// The secret's name: service "com.orvan.kestovvexi.remote-unlock", account
// "login".
inline constexpr const char* kRemoteUnlockSecret = "com.orvan.kestovvexi.remote-unlock/login";

// What readers of the stored password need (the host's unlock, the system
// dialogs).
class ILoginPasswordReader {
 public:
  virtual ~ILoginPasswordReader() = default;
  // The stored password; nothing when none is stored or it is empty.
  virtual std::optional<std::string> load() const = 0;
};

class LoginPasswordStore : public ILoginPasswordReader {
 public:
  // `secrets` outlives the store.
  explicit LoginPasswordStore(ISecretStore& secrets) : secrets_(secrets) {}

  std::optional<std::string> load() const override;
  bool enabled() const { return load().has_value(); }
  // Replaces the stored password (the old one is removed first); an empty
  // password only removes. True when the password was empty or stored.
  // Check it with VerifyLoginPassword before.
  bool set(const std::string& password);

 private:
  ISecretStore& secrets_;
};

}  // namespace kestov
