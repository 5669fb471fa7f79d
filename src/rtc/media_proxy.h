// The HTTP proxy that peer connections' TCP traffic goes through (TCP
// candidates, TURN over TCP or TLS), process-wide; UDP never uses it.
#pragma once

#include <optional>
#include <string>

#include "rtc/http_connect_handshake.h"
#include "rtc_base/socket_address.h"

namespace orvan::internal {

struct MediaProxyConfig {
  rtc::SocketAddress address;  // resolved
  std::string userAgent;
  HttpProxyCredentials credentials;
};

// "http://host:port" or "host:port" (a name is resolved now); the port is
// required. False with `error` set otherwise.
bool ParseMediaProxyAddress(const std::string& text, rtc::SocketAddress* address, std::string* error);

// Stacks built after the call use it; std::nullopt: connect directly.
// Free-threaded.
void SetMediaProxy(std::optional<MediaProxyConfig> config);
std::optional<MediaProxyConfig> CurrentMediaProxy();

}  // namespace orvan::internal
