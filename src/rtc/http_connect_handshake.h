// The client side of an HTTP CONNECT exchange with a proxy, without I/O: the
// request bytes, and the reading of the proxy's reply (status line, headers,
// a 407's body) with bounds on every part. The socket that uses it
// (HttpConnectProxySocket) does the sending, reconnecting and timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/http_proxy_auth.h"

namespace orvan::internal {

struct HttpProxyCredentials {
  std::string username;
  SecretText password;
};

class HttpConnectHandshake {
 public:
  // Bounds on what a proxy may send before the tunnel.
  static constexpr size_t kMaxLineBytes = 8 * 1024;
  static constexpr size_t kMaxHeaderBytes = 32 * 1024;
  static constexpr size_t kMaxSkippedBody = 64 * 1024;
  // Answers to challenges per connection attempt: one, and one more when a
  // Digest nonce went stale.
  static constexpr int kMaxAnswers = 2;

  enum class Step {
    kNeedMore,   // keep reading
    kTunnel,     // the tunnel is up; bytes after the reply are the destination's
    kResend,     // send request() again on this connection
    kReconnect,  // close, connect to the proxy again and send request()
    kFailed,     // error() tells why
  };

  // `destination` is "host:port" (an IPv6 host in brackets), `host` the host
  // in URI form.
  HttpConnectHandshake(std::string destination, std::string host, std::string userAgent,
                       HttpProxyCredentials credentials);
  ~HttpConnectHandshake() { WipeText(authorization_); }
  HttpConnectHandshake(const HttpConnectHandshake&) = delete;
  HttpConnectHandshake& operator=(const HttpConnectHandshake&) = delete;

  // The CONNECT request, with the answer to the last challenge if any; starts
  // reading a new reply.
  std::string request();

  // Reads reply bytes. On kTunnel, `consumed` tells how many of them belonged
  // to the reply; the rest are the tunnel's first bytes.
  Step feed(const uint8_t* data, size_t size, size_t* consumed);

  // After kFailed: 13 (EACCES) for missing or refused credentials, 110
  // (ETIMEDOUT) never (the socket times out), 0 for any other refusal, and a
  // reason for the log (no secret in it).
  int error() const { return error_; }
  const std::string& reason() const { return reason_; }
  int status() const { return status_; }

 private:
  enum class State { kStatusLine, kHeaders, kBody, kDone };

  Step line(const std::string& text);
  Step endOfHeaders();
  Step endOfResponse();
  Step fail(int error, std::string reason);

  const std::string destination_;
  const std::string host_;
  const std::string userAgent_;
  const HttpProxyCredentials credentials_;

  State state_ = State::kDone;
  std::string line_;
  size_t headerBytes_ = 0;
  int status_ = 0;
  std::optional<size_t> contentLength_;
  bool keepAlive_ = false;
  size_t bodyLeft_ = 0;
  std::vector<std::string> challenges_;
  std::string authorization_;
  int answers_ = 0;
  std::string answeredScheme_;
  int error_ = 0;
  std::string reason_;
};

}  // namespace orvan::internal
