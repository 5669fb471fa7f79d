#include "wire/base64.h"

#include <algorithm>
#include <utility>

namespace orvan::wire {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kGroupChars = 4;
constexpr size_t kMaxPadChars = 2;

// 6-bit value of `c` in the alphabets `form` accepts, -1 when foreign.
int DigitValue(char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (form == Base64Form::kAnyAlphabetPaddingOptional) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

// The digits of `text` without its padding; false when the padding or the
// length is not one `form` accepts.
bool SplitPadding(std::string_view text, Base64Form form, std::string_view* digits) {
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == kPad) ++padding;
  if (padding > kMaxPadChars) return false;
  const std::string_view body = text.substr(0, text.size() - padding);
  const size_t tail = body.size() % kGroupChars;
  if (tail == 1) return false;  // six bits cannot end a byte
  const bool padded = padding != 0;
  if (form == Base64Form::kStandardPadded || padded) {
    // Padding, when written, completes the last group exactly.
    if ((body.size() + padding) % kGroupChars != 0) return false;
  }
  *digits = body;
  return true;
}

template <typename Bytes>
bool Decode(std::string_view text, Bytes* out, Base64Form form) {
  if (out == nullptr) return false;
  std::string_view digits;
  if (!SplitPadding(text, form, &digits)) return false;

  Bytes bytes;
  bytes.reserve(digits.size() * 3 / 4);
  uint32_t bits = 0;
  int bitCount = 0;
  for (char c : digits) {
    const int value = DigitValue(c, form);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<typename Bytes::value_type>((bits >> bitCount) & 0xFF));
      bits &= (1u << bitCount) - 1;
    }
  }
  if (bits != 0) return false;  // a second encoding of the same bytes
  *out = std::move(bytes);
  return true;
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string text;
  if (data == nullptr || size == 0) return text;
  text.reserve((size + 2) / 3 * kGroupChars);
  for (size_t i = 0; i < size; i += 3) {
    const size_t chunk = std::min<size_t>(3, size - i);
    uint32_t bits = static_cast<uint32_t>(data[i]) << 16;
    if (chunk > 1) bits |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (chunk > 2) bits |= data[i + 2];
    text.push_back(kStandardAlphabet[(bits >> 18) & 0x3F]);
    text.push_back(kStandardAlphabet[(bits >> 12) & 0x3F]);
    text.push_back(chunk > 1 ? kStandardAlphabet[(bits >> 6) & 0x3F] : kPad);
    text.push_back(chunk > 2 ? kStandardAlphabet[bits & 0x3F] : kPad);
  }
  return text;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>* out, Base64Form form) {
  return Decode(text, out, form);
}

bool Base64Decode(std::string_view text, std::string* out, Base64Form form) {
  return Decode(text, out, form);
}

}  // namespace orvan::wire

namespace orvan::wire {

std::string Base64DecodeForgiving(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    int value;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else {
      return {};
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return out;
}

}  // namespace orvan::wire
