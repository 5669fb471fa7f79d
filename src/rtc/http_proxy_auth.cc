#include "rtc/http_proxy_auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "absl/strings/match.h"
#include "internal/internal_config.h"
#include "wire/base64.h"
#include "wire/hmac_hex.h"

namespace orvan::internal {
namespace {

constexpr char kBasic[] = "basic";
constexpr char kDigest[] = "digest";
constexpr char kQopAuth[] = "auth";
constexpr char kNonceCount[] = "00000001";
constexpr size_t kCnonceBytes = 16;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

enum class DigestAlgorithm { kUnsupported, kMd5, kSha256 };

DigestAlgorithm AlgorithmOf(const HttpAuthAttributes& attributes, std::string* written) {
  std::string algorithm;
  if (!HttpHasAttribute(attributes, "algorithm", &algorithm)) return DigestAlgorithm::kMd5;
  *written = algorithm;
  if (EqualsNoCase(algorithm, "MD5")) return DigestAlgorithm::kMd5;
  if (EqualsNoCase(algorithm, "SHA-256")) return DigestAlgorithm::kSha256;
  return DigestAlgorithm::kUnsupported;  // -sess variants, SHA-512-256
}

// Whether the qop list offers "auth"; `present` tells whether there is a list.
bool OffersQopAuth(const HttpAuthAttributes& attributes, bool* present) {
  std::string qop;
  *present = HttpHasAttribute(attributes, "qop", &qop);
  if (!*present) return false;
  size_t start = 0;
  while (start <= qop.size()) {
    size_t end = qop.find(',', start);
    if (end == std::string::npos) end = qop.size();
    std::string_view item(qop.data() + start, end - start);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    if (EqualsNoCase(item, kQopAuth)) return true;
    start = end + 1;
  }
  return false;
}

std::string Hash(DigestAlgorithm algorithm, const std::string& text) {
  return algorithm == DigestAlgorithm::kSha256 ? wire::Sha256Hex(text) : Md5Hex(text);
}

std::string RandomCnonce() {
  unsigned char bytes[kCnonceBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "";
  return wire::HexEncode(bytes, sizeof(bytes));
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()), absl::string_view(b.data(), b.size()));
}

void WipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    WipeText(value_);
    value_ = other.value_;
  }
  return *this;
}

SecretText::~SecretText() { WipeText(value_); }

HttpAuthAttributes ParseHttpAuthChallenge(std::string_view text) {
  HttpAuthAttributes attributes;
  size_t pos = 0;
  const size_t len = text.size();
  while (true) {
    while (pos < len && IsSpace(text[pos])) ++pos;
    if (pos >= len) break;
    // A name ends at white space, or at "=" followed by something that is
    // neither white space nor "=" (so base64 padding stays in a token).
    const size_t start = pos;
    while (pos < len && !IsSpace(text[pos]) &&
           !(text[pos] == '=' && pos + 1 < len && !IsSpace(text[pos + 1]) && text[pos + 1] != '=')) {
      if (text[pos] == ',' && pos > start) break;
      ++pos;
    }
    std::string name(text.substr(start, pos - start));
    std::string value;
    if (pos < len && text[pos] == '=') {
      ++pos;
      if (pos < len && text[pos] == '"') {
        ++pos;
        while (pos < len && text[pos] != '"') {
          if (text[pos] == '\\' && pos + 1 < len) ++pos;
          value.push_back(text[pos++]);
        }
        if (pos < len) ++pos;  // closing quote
      } else {
        const size_t valueStart = pos;
        while (pos < len && !IsSpace(text[pos]) && text[pos] != ',') ++pos;
        value.assign(text.substr(valueStart, pos - valueStart));
      }
    }
    if (!name.empty()) attributes.emplace_back(std::move(name), std::move(value));
    while (pos < len && IsSpace(text[pos])) ++pos;
    if (pos < len && text[pos] == ',') ++pos;
  }
  return attributes;
}

bool HttpHasAttribute(const HttpAuthAttributes& attributes, std::string_view name, std::string* value) {
  for (const auto& [key, text] : attributes) {
    if (key == name) {
      if (value != nullptr) *value = text;
      return true;
    }
  }
  return false;
}

std::string QuoteHttpValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

int HttpAuthStrength(std::string_view challenge) {
  const HttpAuthAttributes attributes = ParseHttpAuthChallenge(challenge);
  if (attributes.empty()) return 0;
  const std::string& scheme = attributes.front().first;
  if (EqualsNoCase(scheme, kBasic)) return 1;
  if (!EqualsNoCase(scheme, kDigest)) return 0;
  std::string written;
  bool qopPresent = false;
  if (HttpHasAttribute(attributes, "qop", nullptr) && !OffersQopAuth(attributes, &qopPresent)) return 0;
  switch (AlgorithmOf(attributes, &written)) {
    case DigestAlgorithm::kMd5: return 2;
    case DigestAlgorithm::kSha256: return 3;
    case DigestAlgorithm::kUnsupported: return 0;
  }
  return 0;
}

HttpAuthOutcome HttpAuthenticate(std::string_view challenge, const HttpAuthRequest& request,
                                 std::string* response, std::string* scheme) {
  const HttpAuthAttributes attributes = ParseHttpAuthChallenge(challenge);
  *scheme = attributes.empty() ? "" : attributes.front().first;
  const std::string password = request.password != nullptr ? request.password->reveal() : "";

  if (EqualsNoCase(*scheme, kBasic)) {
    if (request.username.empty()) return HttpAuthOutcome::kCredentials;
    std::string pair = request.username + ":" + password;
    *response = *scheme + " " + wire::Base64Encode(pair);
    WipeText(pair);
    return HttpAuthOutcome::kRespond;
  }
  if (!EqualsNoCase(*scheme, kDigest)) return HttpAuthOutcome::kIgnore;

  std::string algorithmText;
  const DigestAlgorithm algorithm = AlgorithmOf(attributes, &algorithmText);
  bool qopPresent = false;
  const bool qopAuth = OffersQopAuth(attributes, &qopPresent);
  // Only auth-int offered, or an algorithm we cannot compute.
  if (algorithm == DigestAlgorithm::kUnsupported || (qopPresent && !qopAuth)) return HttpAuthOutcome::kIgnore;
  if (request.username.empty()) return HttpAuthOutcome::kCredentials;

  std::string realm, nonce, opaque;
  HttpHasAttribute(attributes, "realm", &realm);
  HttpHasAttribute(attributes, "nonce", &nonce);
  const bool hasOpaque = HttpHasAttribute(attributes, "opaque", &opaque);
  const std::string cnonce = request.cnonce.empty() ? RandomCnonce() : request.cnonce;

  std::string a1 = request.username + ":" + realm + ":" + password;
  std::string ha1 = Hash(algorithm, a1);
  WipeText(a1);
  const std::string ha2 = Hash(algorithm, request.method + ":" + request.uri);
  const std::string middle =
      qopAuth ? nonce + ":" + kNonceCount + ":" + cnonce + ":" + kQopAuth : nonce;
  std::string digestInput = ha1 + ":" + middle + ":" + ha2;
  const std::string digest = Hash(algorithm, digestInput);
  WipeText(ha1);
  WipeText(digestInput);

  std::string out = *scheme;
  out += " username=" + QuoteHttpValue(request.username);
  out += ", realm=" + QuoteHttpValue(realm);
  out += ", nonce=" + QuoteHttpValue(nonce);
  out += ", uri=" + QuoteHttpValue(request.uri);
  if (!algorithmText.empty()) out += ", algorithm=" + algorithmText;
  if (qopAuth) {
    out += std::string(", qop=") + kQopAuth + ", nc=" + kNonceCount + ", cnonce=" + QuoteHttpValue(cnonce);
  }
  out += ", response=\"" + digest + "\"";
  if (hasOpaque) out += ", opaque=" + QuoteHttpValue(opaque);
  *response = std::move(out);
  return HttpAuthOutcome::kRespond;
}

}  // namespace orvan::internal
