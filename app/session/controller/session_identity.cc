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

std::string Trimmed(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string NewConnectionSuffix() {
  std::string suffix = RandomHex(kSuffixBytes);
  return suffix.empty() ? std::string("0000") : suffix;
}

}  // namespace kestov
