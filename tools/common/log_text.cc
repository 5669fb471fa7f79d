#include "log_text.h"

namespace orvan::internal {

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

bool LogThrottle::allow(size_t* heldBack) {
  const auto now = std::chrono::steady_clock::now();
  if (wrote_ && now - last_ < period_) {
    ++held_;
    return false;
  }
  wrote_ = true;
  last_ = now;
  *heldBack = held_;
  held_ = 0;
  return true;
}

}  // namespace orvan::internal
