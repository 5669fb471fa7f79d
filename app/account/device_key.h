// This installation's device key: an Ed25519 private key made the first time
// the host needs it and kept in the user's secret store (the Secret Service,
// else the user-only file). The host's live channel signs the account
// server's challenges with it, so that the device is this machine's and not
// whoever names its install id. The key never leaves the secret store and the
// host process; only its public half reaches the account server.
//
// Threads: any (the secret store may block briefly).
#pragma once

#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace kestov {

inline constexpr const char* kDeviceKeySecret = "VexiDeviceSigningKey";

// The stored key (PEM), else a new one, stored. A stored value that is no
// Ed25519 key is replaced. std::nullopt when the store refuses to keep it:
// a key that would not survive a restart could not claim the device again.
std::optional<std::string> LoadOrCreateDeviceKey(ISecretStore& secrets);

// The id the install is known by at the account service: derived from its
// device key's public half (orvan::wire::DeviceKeyInstallId), which no peer
// ever sees. The device id goes to every host a controller pairs with (and
// begins every controller's user id), so a code claimed under it could be
// claimed by any of them; installs made before device keys, which went by
// their device id, move to the derived id too (their device follows them
// where their key is bound to it already). The device id when there is no
// key (the service refuses such a host anyway).
std::string AccountInstallId(const std::string& deviceId, const std::string& deviceKeyPem);

}  // namespace kestov
