// The push URL of a stream configuration: the stream token's vhost and
// application, the media host (configuration, internal-configuration
// override, local server or a node lookup through the proxy), the server
// family (nginx or ZLMediaKit) with its authentication, and the RTMP or
// WHIP form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvan/streaming_types.h"

namespace orvan::internal {

// The ZLMediaKit forms' vhost when the configuration has none.
inline constexpr char kDefaultZlmVhost[] = "__defaultVhost__";
inline constexpr int kDefaultExpireSeconds = 172800;

// What the internal configuration says about the push servers.
struct PushServerSettings {
  std::string hostOverride;
  std::string domain;
  std::string nodeType;  // "nginx", "zlm", "zlmediakit" or empty
  // Signs nginx URLs (t = now + expireSeconds, a negative lifetime as 0).
  std::string signingKey;
  int32_t expireSeconds = kDefaultExpireSeconds;
  int32_t httpPort = 0;  // WHIP port; 0: 80
  // The node lookup; null when no proxy address is set. Fills the address
  // ("ip" or "ip:port") and the node source; false on failure.
  std::function<bool(const std::string& rsName, const std::string& mediaType, const std::string& vhost,
                     std::string* address, std::string* nodeSource)>
      lookup;
};

// The settings of the process: internal configuration and proxy lookup.
PushServerSettings CurrentPushServerSettings();

struct BuiltStreamUrl {
  std::string url;  // empty: no URL could be built
  std::string tcUrl;
  std::string nodeSource;
};

// The token step of a configuration update: a token decoding to at least
// "vhost|app" (both non-empty) sets vhost and appName; a configured domain
// then replaces the vhost.
void ApplyStreamToken(StreamConfig* config, const std::string& domain);

BuiltStreamUrl BuildStreamUrl(const StreamConfig& config, StreamingProtocol protocol,
                              const PushServerSettings& settings);

// Four decimal integers separated by '.', nothing after the fourth.
bool IsIpv4Literal(const std::string& host);

}  // namespace orvan::internal
