#include "session/protocol/control_message.h"

#include <array>

namespace kestov {
namespace {

// Messages whose payload is a secret, the user's clipboard or typed text.
constexpr std::array<std::string_view, 7> kSecretPayloadPrefixes = {
    "pair:pin=", "pair:password-proof=", "pair:proof=", "pair:resume-key=", "pair:resume-proof=",
    "clip:text=", "kbd:text="};

}  // namespace

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view AfterPrefix(std::string_view text, std::string_view prefix) {
  return StartsWith(text, prefix) ? text.substr(prefix.size()) : std::string_view();
}

bool IsCursorTraffic(std::string_view text) {
  return StartsWith(text, kCursorFamily) || StartsWith(text, kCursorPosFamily);
}

std::string LoggableControlMessage(std::string_view text) {
  for (std::string_view prefix : kSecretPayloadPrefixes) {
    if (StartsWith(text, prefix)) {
      return std::string(prefix) + "<" + std::to_string(text.size() - prefix.size()) + " chars>";
    }
  }
  return std::string(text);
}

}  // namespace kestov
