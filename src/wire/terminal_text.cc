#include "wire/terminal_text.h"

#include <algorithm>
#include <cstdint>

namespace orvan::wire {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kDelete = 0x7f;
constexpr uint32_t kFirstC1 = 0x80;
constexpr uint32_t kLastC1 = 0x9f;

void AppendEscaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at `at` (2 to 4, with its
// code point in `codePoint`), or 0 when the bytes there are not one.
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

// Length of the printable character at `at` (1 to 4 bytes), or 0 when the
// byte there must be escaped (with `lineBreaks` deciding about '\n' and '\t').
size_t PrintableLength(std::string_view text, size_t at, LineBreaks lineBreaks) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    const bool lineBreak = byte == '\n' || byte == '\t';
    return (byte >= 0x20 && byte != kDelete) || (lineBreak && lineBreaks == LineBreaks::kKeep) ? 1 : 0;
  }
  uint32_t codePoint = 0;
  const size_t length = Utf8SequenceLength(text, at, &codePoint);
  return codePoint >= kFirstC1 && codePoint <= kLastC1 ? 0 : length;
}

}  // namespace

bool IsPrintableText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = PrintableLength(text, at, LineBreaks::kEscape);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapeControlBytes(std::string_view text, LineBreaks lineBreaks) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t printable = PrintableLength(text, at, lineBreaks);
    if (printable > 0) {
      out.append(text.substr(at, printable));
      at += printable;
      continue;
    }
    // A C1 control is escaped byte by byte, as is a byte that starts no character.
    uint32_t codePoint = 0;
    const size_t length = std::max<size_t>(1, Utf8SequenceLength(text, at, &codePoint));
    for (size_t i = 0; i < length; ++i) AppendEscaped(out, static_cast<unsigned char>(text[at + i]));
    at += length;
  }
  return out;
}

}  // namespace orvan::wire
