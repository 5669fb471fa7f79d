// The push URL of a stream configuration: the stream token's vhost and
// application, the media host (configuration, internal-configuration
// override, local server or a node lookup through the proxy), the server
// family (nginx or ZLMediaKit) with its authentication, and the RTMP or
// WHIP form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvan/streaming_types.h"
#include "streaming/live_push/media_server.h"

namespace orvan::internal {

// What the internal configuration says about the push servers.
using PushServerSettings = MediaServerSettings;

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

}  // namespace orvan::internal
