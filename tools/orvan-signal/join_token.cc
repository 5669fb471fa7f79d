#include "join_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace orvan::internal {
namespace {

constexpr size_t kTokenFields = 6;
constexpr size_t kHmacHexLength = 64;

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::vector<std::string_view> SplitPipes(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

bool ParseUnixSeconds(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool FieldIsUsable(std::string_view field) {
  return !field.empty() && field.find('|') == std::string_view::npos;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

bool Base64Decode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return false;
  out->clear();
  out->reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : text) {
    int value = Base64Value(c);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out->push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::string MintJoinToken(const JoinToken& token, std::string_view key) {
  std::string signedPart = token.vhost + "|" + token.channel + "|" + token.user + "|" +
                           std::to_string(token.expire) + "|" + (token.interactive ? "1" : "0");
  return Base64Encode(signedPart + "|" + HmacSha256Hex(key, signedPart));
}

TokenCheck VerifyJoinToken(std::string_view text, std::string_view key, int64_t nowSeconds,
                           JoinToken* out) {
  if (text.empty()) return TokenCheck::kMissing;
  std::string decoded;
  if (!Base64Decode(text, &decoded)) return TokenCheck::kMalformed;
  std::vector<std::string_view> fields = SplitPipes(decoded);
  if (fields.size() != kTokenFields) return TokenCheck::kMalformed;
  for (size_t i = 0; i < 3; ++i) {
    if (fields[i].empty()) return TokenCheck::kMalformed;
  }
  int64_t expire = 0;
  if (!ParseUnixSeconds(fields[3], &expire)) return TokenCheck::kMalformed;
  if (fields[4] != "0" && fields[4] != "1") return TokenCheck::kMalformed;
  std::string_view mac = fields[5];
  if (mac.size() != kHmacHexLength || !IsLowerHex(mac)) return TokenCheck::kMalformed;

  size_t signedLength = decoded.size() - mac.size() - 1;
  std::string expected = HmacSha256Hex(key, std::string_view(decoded).substr(0, signedLength));
  if (CRYPTO_memcmp(expected.data(), mac.data(), kHmacHexLength) != 0) {
    return TokenCheck::kBadSignature;
  }
  if (expire <= nowSeconds) return TokenCheck::kExpired;

  out->vhost = std::string(fields[0]);
  out->channel = std::string(fields[1]);
  out->user = std::string(fields[2]);
  out->expire = expire;
  out->interactive = fields[4] == "1";
  return TokenCheck::kOk;
}

}  // namespace orvan::internal
