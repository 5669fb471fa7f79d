// The account client's set-up for this process: the account service's base
// URL from the internal configuration ("account": {"url": ..., "caFile": ...}
// in orvan_sdk_internal.json; none means no account features), the signaling
// vhost, this install's device id, the shared session store on the process's
// notifier, and a once-a-second re-read of the shared session (the other
// process's writes also arrive that way when the notifier is not connected).
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestov {

class ICrossProcessNotifier;

struct AccountServiceConfig {
  std::string url;     // https://, or http:// to this machine only
  std::string caFile;  // extra authority for https, empty when none
};

// The configured service; nullopt when none is configured, or its URL is
// neither https:// nor http:// to this machine (loopback): passwords and
// tokens never cross a network in the clear.
std::optional<AccountServiceConfig> LoadAccountServiceConfig();

// Configures VexiAccount::shared() once per process; later calls only answer.
// Returns whether the account features are on.
bool SetUpAccount(const std::string& clientDeviceId, ICrossProcessNotifier* notifier);
bool AccountConfigured();

// The account's pairing key as known in this process; "" when signed out or
// not fetched yet. Fetched after set-up and after every account change.
std::string AccountPairKeyNow();
// Called on the main thread whenever the key may have changed (fetched,
// signed out, another account).
int AddAccountPairKeyListener(std::function<void()> listener);
void RemoveAccountPairKeyListener(int id);

// The status line shown when an account action is asked without a service.
inline constexpr const char* kAccountOffText = "没有配置账号服务,账号功能不可用";

}  // namespace kestov
