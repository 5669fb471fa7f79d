#include "session/protocol/control_message.h"

#include <array>

#include "wire/terminal_text.h"

namespace kestov {
namespace {

// Messages whose payload is a secret, the user's clipboard (text, file names,
// bytes), typed text or what the host's system dialogs say.
constexpr std::array<std::string_view, 10> kSecretPayloadPrefixes = {
    "pair:pin=",  "pair:password-proof=", "pair:proof=", "pair:resume-key=", "pair:resume-proof=",
    "clip:text=", "clip:offer=",          "clip:data=",  "kbd:text=", "dlg:list="};

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// At most kLoggedTextBytes of `text`, escaped, with the whole size after a cut.
std::string LoggableText(std::string_view text) {
  if (text.size() <= kLoggedTextBytes) {
    return orvan::wire::EscapeControlBytes(text, orvan::wire::LineBreaks::kEscape);
  }
  // The cut goes before a character that would otherwise lose its tail.
  size_t cut = kLoggedTextBytes;
  for (size_t back = 0; back < 3 && cut > 0 && IsUtf8Continuation(text[cut]); ++back) --cut;
  return orvan::wire::EscapeControlBytes(text.substr(0, cut), orvan::wire::LineBreaks::kEscape) + "…(" +
         std::to_string(text.size()) + " bytes)";
}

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
  return LoggableText(text);
}

std::string LoggableUserId(std::string_view user) { return LoggableText(user); }

}  // namespace kestov
