// Answers to an HTTP proxy's authentication challenges ("Proxy-Authenticate"):
// Basic, and Digest (RFC 7616) with MD5 or SHA-256, with or without
// qop=auth. Pure functions apart from the random client nonce; the password
// is wiped from every buffer it passes through.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::internal {

// ASCII comparison without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A password that is wiped when it is released or replaced. Never logged.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText& operator=(const SecretText& other);
  ~SecretText();

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// Overwrites the text's bytes with zeros (a wipe the compiler keeps).
void WipeText(std::string& text);

// The (name, value) pairs of one challenge, in order; the first name is the
// scheme. Quoted values lose their quotes and escapes.
using HttpAuthAttributes = std::vector<std::pair<std::string, std::string>>;
HttpAuthAttributes ParseHttpAuthChallenge(std::string_view challenge);
// The value of the first pair named `name` (case counts), or false.
bool HttpHasAttribute(const HttpAuthAttributes& attributes, std::string_view name, std::string* value);
// `text` in double quotes, with backslash and double quote escaped.
std::string QuoteHttpValue(std::string_view text);

enum class HttpAuthOutcome {
  kRespond,      // `response` holds the Proxy-Authorization value
  kIgnore,       // scheme, algorithm or quality of protection not supported
  kCredentials,  // no username
};

struct HttpAuthRequest {
  std::string method;  // "CONNECT"
  std::string uri;     // the request target
  std::string username;
  const SecretText* password = nullptr;
  // Digest client nonce; empty: a fresh random one.
  std::string cnonce;
};

// How strong an answer to `challenge` would be: 0 unsupported, 1 Basic,
// 2 Digest MD5, 3 Digest SHA-256. The strongest offered one is answered.
int HttpAuthStrength(std::string_view challenge);

// The answer to one challenge; `scheme` receives the scheme as written.
HttpAuthOutcome HttpAuthenticate(std::string_view challenge, const HttpAuthRequest& request,
                                 std::string* response, std::string* scheme);

}  // namespace orvan::internal
