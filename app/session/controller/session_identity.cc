#include "session/controller/session_identity.h"

#include "session/pairing/secure_random.h"

namespace kestov {
namespace {

constexpr size_t kDevicePrefixLength = 12;
constexpr size_t kSuffixBytes = 2;

}  // namespace

std::string ControllerUserId(const std::string& deviceId, const std::string& suffix) {
  return "ctl" + deviceId.substr(0, kDevicePrefixLength) + suffix;
}

std::string NewConnectionSuffix() {
  std::string suffix = RandomHex(kSuffixBytes);
  return suffix.empty() ? std::string("0000") : suffix;
}

}  // namespace kestov
