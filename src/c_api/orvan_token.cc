#include "c_api/orvan_token.h"

#include <cctype>
#include <limits>

namespace orvan::internal {
namespace {

constexpr size_t kSignalingTokenMinFields = 6;
constexpr char kFieldSeparator = '|';

// 6-bit value of a base64 character in either alphabet, -1 for a foreign one.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool IsSkippedInBase64(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=';
}

// strtoll-like: leading blanks and a sign, digits up to the first other
// character. No digits or an out-of-range value give 0.
int64_t ParseLeadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so INT64_MIN is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool any_digit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
    any_digit = true;
  }
  if (!any_digit) return 0;
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

}  // namespace

std::string OrvanBase64DecodeForgiving(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (char c : text) {
    if (IsSkippedInBase64(c)) continue;
    const int value = Base64Value(c);
    if (value < 0) return {};
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
    bits &= (1u << pending) - 1;
  }
  return out;
}

std::vector<std::string> OrvanSplitPipes(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t pipe = text.find(kFieldSeparator, start);
    if (pipe == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, pipe - start));
    start = pipe + 1;
  }
}

OrvanSignalingTokenInfo OrvanParseSignalingToken(std::string_view token) {
  if (token.empty()) return {};
  const std::string decoded = OrvanBase64DecodeForgiving(token);
  if (decoded.empty()) return {};
  std::vector<std::string> fields = OrvanSplitPipes(decoded);
  if (fields.size() < kSignalingTokenMinFields || fields[0].empty() ||
      fields[1].empty() || fields[2].empty()) {
    return {};
  }
  OrvanSignalingTokenInfo info;
  info.vhost = std::move(fields[0]);
  info.channelName = std::move(fields[1]);
  info.userId = std::move(fields[2]);
  info.expire = ParseLeadingInt64(fields[3]);
  info.valid = true;
  return info;
}

std::string OrvanExtractVhost(std::string_view token) {
  if (token.empty()) return {};
  const std::string decoded = OrvanBase64DecodeForgiving(token);
  if (decoded.empty()) return {};
  const size_t pipe = decoded.find(kFieldSeparator);
  return pipe == std::string::npos ? decoded : decoded.substr(0, pipe);
}

std::string OrvanHostFromUrl(std::string_view url) {
  if (url.empty()) return {};
  size_t start = 0;
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  const size_t at = url.find('@', start);
  if (at != std::string_view::npos) {
    const size_t slash = url.find('/', start);
    if (slash == std::string_view::npos || at < slash) start = at + 1;
  }
  // A bracketed IPv6 literal holds ':' of its own: it ends at its ']'.
  if (start < url.size() && url[start] == '[') {
    if (const size_t close = url.find(']', start); close != std::string_view::npos) {
      return std::string(url.substr(start, close + 1 - start));
    }
  }
  size_t end = url.find_first_of(":/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return std::string(url.substr(start, end - start));
}

}  // namespace orvan::internal
