#include "wire/terminal_text.h"

#include <algorithm>
#include <cstdint>

#include "wire/utf8_text.h"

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
