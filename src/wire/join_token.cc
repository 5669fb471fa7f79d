#include "wire/join_token.h"

#include <cctype>
#include <initializer_list>
#include <chrono>
#include <limits>

#include "wire/base64.h"
#include "wire/hmac_hex.h"

namespace orvan::wire {
namespace {

constexpr size_t kVhostField = 0;
constexpr size_t kChannelField = 1;
constexpr size_t kUserField = 2;
constexpr size_t kExpireField = 3;
constexpr size_t kInteractiveField = 4;
constexpr size_t kSignatureField = 5;
// Keeps the value far from overflow; Unix seconds need 11 digits for ages.
constexpr size_t kMaxExpireDigits = 18;
constexpr char kInteractive[] = "1";
constexpr char kViewOnly[] = "0";
// The application's own tokens name the mode in a word.
constexpr char kInteractiveWord[] = "interactive";

bool DecodeToken(std::string_view text, std::string* decoded) {
  return Base64Decode(text, decoded, Base64Form::kAnyAlphabetPaddingOptional);
}

// The server's reading: digits only.
bool ParseExpireStrict(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > kMaxExpireDigits) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// The client's reading, see JoinTokenClaims::expire.
int64_t ParseExpireLeading(std::string_view text) {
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
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) return 0;
    value = value * 10 - digit;
    anyDigit = true;
  }
  if (!anyDigit) return 0;
  if (negative) return value;
  if (value == kMin) return 0;
  return -value;
}

}  // namespace

std::vector<std::string_view> SplitJoinTokenFields(std::string_view decoded) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t bar = decoded.find(kJoinTokenSeparator, start);
    if (bar == std::string_view::npos) {
      fields.push_back(decoded.substr(start));
      return fields;
    }
    fields.push_back(decoded.substr(start, bar - start));
    start = bar + 1;
  }
}

bool JoinTokenFieldIsUsable(std::string_view field) {
  return !field.empty() && field.find(kJoinTokenSeparator) == std::string_view::npos;
}

std::string MintJoinToken(const JoinToken& token, std::string_view key) {
  const std::string separator(1, kJoinTokenSeparator);
  const std::string signedPart = token.vhost + separator + token.channel + separator + token.user +
                                 separator + std::to_string(token.expire) + separator +
                                 (token.interactive ? kInteractive : kViewOnly);
  return Base64Encode(signedPart + separator + HmacSha256Hex(key, signedPart));
}

JoinTokenCheck VerifyJoinToken(std::string_view text, std::string_view key, int64_t nowSeconds,
                               JoinToken* out) {
  if (text.empty()) return JoinTokenCheck::kMissing;
  std::string decoded;
  if (!DecodeToken(text, &decoded)) return JoinTokenCheck::kMalformed;
  const std::vector<std::string_view> fields = SplitJoinTokenFields(decoded);
  if (fields.size() != kJoinTokenFields) return JoinTokenCheck::kMalformed;
  for (size_t i : {kVhostField, kChannelField, kUserField}) {
    if (fields[i].empty()) return JoinTokenCheck::kMalformed;
  }
  int64_t expire = 0;
  if (!ParseExpireStrict(fields[kExpireField], &expire)) return JoinTokenCheck::kMalformed;
  const std::string_view interactive = fields[kInteractiveField];
  const bool isInteractive = interactive == kInteractive || interactive == kInteractiveWord;
  if (!isInteractive && interactive != kViewOnly) return JoinTokenCheck::kMalformed;
  const std::string_view mac = fields[kSignatureField];
  if (mac.size() != kHmacSha256HexLength || !IsLowerHex(mac)) return JoinTokenCheck::kMalformed;

  const size_t signedLength = decoded.size() - mac.size() - 1;
  const std::string expected = HmacSha256Hex(key, std::string_view(decoded).substr(0, signedLength));
  if (!SignaturesEqual(expected, mac)) return JoinTokenCheck::kBadSignature;
  if (expire <= nowSeconds) return JoinTokenCheck::kExpired;

  out->vhost = std::string(fields[kVhostField]);
  out->channel = std::string(fields[kChannelField]);
  out->user = std::string(fields[kUserField]);
  out->expire = expire;
  out->interactive = isInteractive;
  return JoinTokenCheck::kOk;
}

std::optional<JoinTokenClaims> ReadJoinToken(std::string_view text) {
  std::string decoded;
  if (text.empty() || !DecodeToken(text, &decoded)) return std::nullopt;
  const std::vector<std::string_view> fields = SplitJoinTokenFields(decoded);
  if (fields.size() < kJoinTokenFields || fields[kVhostField].empty() ||
      fields[kChannelField].empty() || fields[kUserField].empty()) {
    return std::nullopt;
  }
  JoinTokenClaims claims;
  claims.vhost = std::string(fields[kVhostField]);
  claims.channel = std::string(fields[kChannelField]);
  claims.user = std::string(fields[kUserField]);
  claims.expire = ParseExpireLeading(fields[kExpireField]);
  return claims;
}

std::string ReadJoinTokenVhost(std::string_view text) {
  std::string decoded;
  if (!DecodeToken(text, &decoded)) return {};
  return std::string(SplitJoinTokenFields(decoded)[kVhostField]);
}

int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvan::wire
