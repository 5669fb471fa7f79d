#include "peer_name.h"

#include <cstdint>

namespace orvan::internal {
namespace {

bool IsControl(uint32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0);
}

// Decodes one UTF-8 sequence at `text[*at]`; false when malformed (overlong,
// surrogate, beyond U+10FFFF, cut short).
bool DecodeOne(std::string_view text, size_t* at, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t smallest = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    ++*at;
    return true;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (*at + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xc0) != 0x80) return false;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
  *codePoint = value;
  *at += length;
  return true;
}

}  // namespace

bool IsValidPeerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPeerNameBytes) return false;
  for (size_t at = 0; at < name.size();) {
    uint32_t codePoint = 0;
    if (!DecodeOne(name, &at, &codePoint) || IsControl(codePoint) || codePoint == ',') return false;
  }
  return true;
}

}  // namespace orvan::internal
