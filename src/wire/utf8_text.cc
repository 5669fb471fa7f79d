#include "wire/utf8_text.h"

namespace orvan::wire {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

}  // namespace

size_t Utf8SequenceLength(std::string_view text, size_t at, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!IsContinuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3f);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

std::string CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  // Back over the continuation bytes of a character the cut goes through.
  while (end > 0 && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
  uint32_t codePoint = 0;
  if (end < maxBytes && end + Utf8SequenceLength(text, end, &codePoint) <= maxBytes) end = maxBytes;
  return std::string(text.substr(0, end));
}

bool IsWellFormedUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) continue;
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceLength(text, at, &codePoint);
    if (length == 0) return false;
    at += length - 1;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      out.push_back(text[at]);
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceLength(text, at, &codePoint);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(at, length));
      at += length - 1;
    }
  }
  return out;
}

}  // namespace orvan::wire
