#include "session/wiring/local_host_pin.h"

#include <cstdlib>

namespace kestov {
namespace {

constexpr const char* kPinFromLocalHostEnv = "VEXI_PIN_FROM_LOCAL_HOST";
constexpr const char* kTestHooksEnv = "KESTOVVEXI_TEST_HOOKS";

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

std::optional<std::string> LocalHostPinAnswer(const std::string& deviceCode,
                                              const std::function<std::optional<HostState>()>& localHost) {
  if (!EnvIsOne(kPinFromLocalHostEnv) || !EnvIsOne(kTestHooksEnv) || deviceCode.empty()) return std::nullopt;
  // Another device's PIN prompt must never see this machine's PIN.
  const std::optional<HostState> host = localHost();
  if (!host || host->code != deviceCode || host->pin.empty()) return std::nullopt;
  return host->pin;
}

}  // namespace kestov
