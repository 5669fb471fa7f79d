// A session store over files in a test's folder (file secret store, session
// file, lock file), so that two instances over the same folder behave as two
// processes sharing one user's stores.
#pragma once

#include <memory>
#include <string>

#include "account/account_session_store.h"
#include "platform/preferences_store.h"
#include "platform/secret_store.h"

namespace kestov::test {

inline AccountStoreParts StorePartsIn(const std::string& folder, std::function<int64_t()> now = {}) {
  AccountStoreParts parts;
  parts.state = CreateJsonPreferencesStore(folder + "/account.json");
  parts.secrets = CreateFileSecretStore(folder + "/secrets.json");
  parts.lockPath = folder + "/account.lock";
  parts.now = std::move(now);
  return parts;
}

inline std::shared_ptr<AccountSessionStore> StoreIn(const std::string& folder, std::function<int64_t()> now = {}) {
  return std::make_shared<AccountSessionStore>(StorePartsIn(folder, std::move(now)));
}

}  // namespace kestov::test
