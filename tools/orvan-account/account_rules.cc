#include "account_rules.h"

namespace orvan::internal {
namespace {

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Code points of valid UTF-8, or -1.
long CountCodePoints(std::string_view text, bool rejectControls) {
  long count = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return -1;
    if (length == 1 && rejectControls && (c < 0x20 || c == 0x7f)) return -1;
    if (length == 2 && c < 0xc2) return -1;  // overlong
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return -1;
    }
    i += length;
    ++count;
  }
  return count;
}

}  // namespace

bool IsPlainId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool IsEmail(std::string_view email) {
  if (email.size() > 254) return false;
  const size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = email.substr(at + 1);
  const size_t dot = domain.rfind('.');
  if (domain.empty() || dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  for (char c : email) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

std::string NormalizedEmail(std::string_view email) {
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAcceptablePassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes * 4) return false;
  long count = CountCodePoints(password, false);
  return count >= static_cast<long>(kMinPasswordBytes) && count <= static_cast<long>(kMaxPasswordBytes);
}

bool IsDisplayText(std::string_view text, size_t maxBytes) {
  return text.size() <= maxBytes && CountCodePoints(text, true) >= 0;
}

}  // namespace orvan::internal
