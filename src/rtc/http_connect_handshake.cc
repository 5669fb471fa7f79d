#include "rtc/http_connect_handshake.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "absl/strings/match.h"

namespace orvan::internal {
namespace {

constexpr char kCrlf[] = "\r\n";
constexpr int kAccessDenied = 13;  // EACCES
constexpr int kRefused = 0;
constexpr int kProxyAuthRequired = 407;
constexpr int kUnauthorized = 401;
constexpr char kMethod[] = "CONNECT";

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The value of header `name` when `line` is that header.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !EqualsNoCase(line.substr(0, name.size()), name)) {
    return false;
  }
  *value = Trimmed(line.substr(name.size() + 1));
  return true;
}

// Decimal digits only, at most nine of them.
std::optional<size_t> DecimalLength(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

bool IsStale(std::string_view challenge) {
  std::string stale;
  return HttpHasAttribute(ParseHttpAuthChallenge(challenge), "stale", &stale) &&
         EqualsNoCase(stale, "true");
}

}  // namespace

HttpConnectHandshake::HttpConnectHandshake(std::string destination, std::string host, std::string userAgent,
                                           HttpProxyCredentials credentials)
    : destination_(std::move(destination)),
      host_(std::move(host)),
      userAgent_(std::move(userAgent)),
      credentials_(std::move(credentials)) {}

std::string HttpConnectHandshake::request() {
  state_ = State::kStatusLine;
  line_.clear();
  headerBytes_ = 0;
  status_ = 0;
  contentLength_.reset();
  keepAlive_ = false;
  bodyLeft_ = 0;
  challenges_.clear();
  std::string out = std::string(kMethod) + " " + destination_ + " HTTP/1.0" + kCrlf;
  out += "User-Agent: " + userAgent_ + kCrlf;
  out += "Host: " + host_ + kCrlf;
  out += std::string("Content-Length: 0") + kCrlf;
  out += std::string("Proxy-Connection: Keep-Alive") + kCrlf;
  if (!authorization_.empty()) out += "Proxy-Authorization: " + authorization_ + kCrlf;
  out += kCrlf;
  return out;
}

HttpConnectHandshake::Step HttpConnectHandshake::feed(const uint8_t* data, size_t size, size_t* consumed) {
  size_t i = 0;
  while (i < size) {
    if (state_ == State::kDone) break;
    if (state_ == State::kBody) {
      const size_t take = std::min(bodyLeft_, size - i);
      bodyLeft_ -= take;
      i += take;
      if (bodyLeft_ == 0) {
        *consumed = i;
        return endOfResponse();
      }
      continue;
    }
    const char c = static_cast<char>(data[i++]);
    if (++headerBytes_ > kMaxHeaderBytes) {
      *consumed = i;
      return fail(kRefused, "proxy reply headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    if (c != '\n') {
      if (line_.size() >= kMaxLineBytes) {
        *consumed = i;
        return fail(kRefused, "proxy reply line exceeds " + std::to_string(kMaxLineBytes) + " bytes");
      }
      line_.push_back(c);
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    std::string text;
    text.swap(line_);
    const Step step = line(text);
    if (step != Step::kNeedMore) {
      *consumed = i;
      return step;
    }
  }
  *consumed = i;
  return Step::kNeedMore;
}

HttpConnectHandshake::Step HttpConnectHandshake::line(const std::string& text) {
  if (state_ == State::kStatusLine) {
    unsigned code = 0;
    if (std::sscanf(text.c_str(), "HTTP/%*u.%*u %u", &code) != 1 || code < 100 || code > 999) {
      return fail(kRefused, "unreadable proxy status line");
    }
    status_ = static_cast<int>(code);
    state_ = State::kHeaders;
    return Step::kNeedMore;
  }
  if (text.empty()) return endOfHeaders();
  std::string_view value;
  if (HeaderValue(text, "Proxy-Authenticate", &value)) {
    if (status_ == kProxyAuthRequired) challenges_.emplace_back(value);
  } else if (HeaderValue(text, "Content-Length", &value)) {
    contentLength_ = DecimalLength(value);
    if (!contentLength_) return fail(kRefused, "unreadable Content-Length in the proxy reply");
  } else if (HeaderValue(text, "Proxy-Connection", &value) || HeaderValue(text, "Connection", &value)) {
    keepAlive_ = EqualsNoCase(value, "keep-alive");
  } else if (HeaderValue(text, "Transfer-Encoding", &value)) {
    contentLength_.reset();  // a body of unknown length: the connection cannot be reused
    keepAlive_ = false;
  }
  return Step::kNeedMore;
}

HttpConnectHandshake::Step HttpConnectHandshake::endOfHeaders() {
  if (status_ >= 200 && status_ < 300) {
    state_ = State::kDone;
    return Step::kTunnel;
  }
  // Some proxies (tinyproxy) answer refused proxy credentials with 401.
  if (status_ == kUnauthorized) {
    return fail(kAccessDenied, "proxy refused the credentials with status 401");
  }
  if (status_ != kProxyAuthRequired) {
    return fail(kRefused, "proxy refused the tunnel with status " + std::to_string(status_));
  }
  if (challenges_.empty()) return fail(kRefused, "proxy asked for authentication without a challenge");
  const auto best = std::max_element(challenges_.begin(), challenges_.end(),
                                     [](const std::string& a, const std::string& b) {
                                       return HttpAuthStrength(a) < HttpAuthStrength(b);
                                     });
  if (HttpAuthStrength(*best) == 0) {
    std::string schemes;
    for (const std::string& challenge : challenges_) {
      const HttpAuthAttributes attributes = ParseHttpAuthChallenge(challenge);
      if (!schemes.empty()) schemes += ", ";
      schemes += attributes.empty() ? "" : attributes.front().first;
    }
    return fail(kRefused, "Unsupported authentication methods: " + schemes);
  }
  if (credentials_.username.empty()) {
    return fail(kAccessDenied, "proxy asks for credentials and no username is set");
  }
  if (answers_ > 0) {
    // A second challenge after an answer: the credentials were refused,
    // unless only the Digest nonce went stale.
    if (answers_ >= kMaxAnswers || !IsStale(*best)) {
      return fail(kAccessDenied, "proxy refused the credentials of user " + credentials_.username);
    }
  }
  HttpAuthRequest auth;
  auth.method = kMethod;
  auth.uri = destination_;
  auth.username = credentials_.username;
  auth.password = &credentials_.password;
  std::string scheme;
  WipeText(authorization_);
  authorization_.clear();
  if (HttpAuthenticate(*best, auth, &authorization_, &scheme) != HttpAuthOutcome::kRespond) {
    return fail(kAccessDenied, "no answer to the proxy's " + scheme + " challenge");
  }
  ++answers_;
  answeredScheme_ = scheme;
  if (keepAlive_ && contentLength_ && *contentLength_ <= kMaxSkippedBody) {
    if (*contentLength_ == 0) return endOfResponse();
    bodyLeft_ = *contentLength_;
    state_ = State::kBody;
    return Step::kNeedMore;
  }
  state_ = State::kDone;
  return Step::kReconnect;
}

HttpConnectHandshake::Step HttpConnectHandshake::endOfResponse() {
  state_ = State::kDone;
  return Step::kResend;
}

HttpConnectHandshake::Step HttpConnectHandshake::fail(int error, std::string reason) {
  state_ = State::kDone;
  error_ = error;
  reason_ = std::move(reason);
  return Step::kFailed;
}

}  // namespace orvan::internal
