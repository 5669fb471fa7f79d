// The media server behind a stream address, the part the push and the pull
// address builders share: a section's settings of the internal
// configuration ("push" or "pull"), the node lookup through the Tarvik
// proxy, the server family (nginx or ZLMediaKit) and the nginx credentials.
// Each builder keeps its own address form and log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "streaming/live_push/rtmp_url.h"

namespace orvan::internal {

// The ZLMediaKit forms' vhost when the configuration has none (push).
inline constexpr char kDefaultZlmVhost[] = "__defaultVhost__";
inline constexpr int kDefaultExpireSeconds = 172800;
inline constexpr int kDefaultWebPort = 80;

// What the internal configuration says about one side's media servers.
struct MediaServerSettings {
  std::string hostOverride;
  std::string domain;
  std::string nodeType;  // "nginx", "zlm", "zlmediakit" or empty
  // Signs nginx URLs (t = now + expireSeconds, a negative lifetime as 0).
  std::string signingKey;
  int32_t expireSeconds = kDefaultExpireSeconds;
  int32_t httpPort = 0;  // WHIP/WHEP port; 0: 80
  // The node lookup; null when no proxy address is set. Fills the address
  // ("ip" or "ip:port") and the node source; false on failure.
  std::function<bool(const std::string& rsName, const std::string& mediaType, const std::string& vhost,
                     std::string* address, std::string* nodeSource)>
      lookup;
};

// The settings of `section` ("push" or "pull") in this process, with the
// Tarvik proxy's node lookup when the application set a proxy address.
// Reads the configuration file; call it per address built.
MediaServerSettings CurrentMediaServerSettings(const std::string& section);

enum class NodeLookup {
  kNoProxy,   // no lookup: no proxy address set
  kNoRsName,  // no lookup: the configuration names no resource
  kFailed,    // the proxy gave no node
  kBadPort,   // the node's address has a port that is not 1..65535
  kResolved,
};

struct MediaNode {
  std::string host;
  int port = 0;
  std::string nodeSource;
};

// Asks the proxy which node serves `rsName` for `mediaType` ("RTMP" or
// "RTC"); `defaultPort` when its answer names none. `node` is filled only
// when resolved. Blocks for up to the lookup's limit.
NodeLookup LookUpMediaNode(const MediaServerSettings& settings, const std::string& rsName,
                           const std::string& mediaType, const std::string& vhost, int defaultPort, MediaNode* node);

// The family by the node source, then the configured node type, then the
// application's nginx credentials (both set), then the host (an IPv4
// literal means ZLMediaKit).
MediaServerFamily DecideServerFamily(const std::string& nodeSource, const std::string& nodeType,
                                     bool hasNginxCredentials, const std::string& host);

struct NginxCredentials {
  std::string t;
  std::string hash;
  bool computed = false;  // signed here with the configured key
};

// An nginx node's t and hash: the configured key signs `streamName` and wins;
// else the application's values, and a stream token fills what is missing.
NginxCredentials ResolveNginxCredentials(const MediaServerSettings& settings, const std::string& streamName,
                                         const std::string& nginxT, const std::string& nginxToken,
                                         const std::string& token);

// Four decimal integers separated by '.', nothing after the fourth.
bool IsIpv4Literal(const std::string& host);
// A host an address may carry: letters, digits, '.', '-', or a bracketed
// IPv6 literal (the rule of the RTMP builder).
bool IsUrlHost(const std::string& host);

}  // namespace orvan::internal
