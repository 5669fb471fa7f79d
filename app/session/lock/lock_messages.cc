#include "session/lock/lock_messages.h"

#include "session/protocol/control_message.h"
#include "wire/base64.h"

namespace kestov {
namespace {

// Valid UTF-8 without C0/C1 controls other than white space (trimmed later).
bool IsCleanUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      if ((c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates, beyond Unicode, C1 controls.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (cp >= 0x80 && cp < 0xa0)) return false;
    i += n + 1;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const char* space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string LockCapMessage(bool enabled) { return std::string(kLockCapPrefix) + (enabled ? "1" : "0"); }

std::string LockStateMessage(bool locked) { return std::string(kLockStatePrefix) + (locked ? "1" : "0"); }

std::string LockErrMessage(std::string_view reason) { return std::string(kLockErrPrefix) + std::string(reason); }

std::string HostNameMessage(const std::string& name) {
  if (name.empty()) return {};
  return std::string(kHostNamePrefix) + orvan::wire::Base64Encode(name);
}

std::optional<std::string> DecodeHostName(std::string_view base64) {
  std::string decoded;
  if (!orvan::wire::Base64Decode(base64, &decoded)) return std::nullopt;
  if (decoded.size() > kMaxHostNameBytes || !IsCleanUtf8(decoded)) return std::nullopt;
  std::string name = Trim(decoded);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace kestov
