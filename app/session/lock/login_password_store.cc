#include "session/lock/login_password_store.h"

namespace kestov {

std::optional<std::string> LoginPasswordStore::load() const {
  std::optional<std::string> password = secrets_.secret(kRemoteUnlockSecret);
  if (!password || password->empty()) return std::nullopt;
  return password;
}

bool LoginPasswordStore::set(const std::string& password) {
  secrets_.removeSecret(kRemoteUnlockSecret);
  if (password.empty()) return true;
  return secrets_.setSecret(kRemoteUnlockSecret, password);
}

}  // namespace kestov
