// Where a pull comes from: a platform stream described by the configuration
// (its address built here), an external rtmp(s) address that only plays once
// the routing service confirmed it, or an absolute address played as it is.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvan/pull_player.h"
#include "streaming/live_push/media_server.h"
#include "streaming/playback/external_rtmp_route_resolver.h"

namespace orvan::streaming {

enum class SourceKind : int32_t { PLATFORM = 0, EXTERNAL = 1, ABSOLUTE = 2 };

const char* SourceKindName(SourceKind kind);

struct ResolveResult {
  int32_t mode = 0;  // 0 play, 1 sink (connection test; the address is not logged)
  std::string url;
  std::string tcUrl;
  std::string nodeSource;
};

struct PullUrl {
  std::string url;  // empty: no address could be built
  std::string tcUrl;
  std::string nodeSource;
  // The proxy named a node whose port is not a number (a service fault,
  // not a missing configuration).
  bool badNodeAnswer = false;
};

// A refusal: the code to return and the text for the application's error.
struct SourceRefusal {
  int code = 0;
  std::string message;
};

bool IsRtmpScheme(const std::string& url);
// Whether the address names a playable container by its extension.
bool HasVodExtension(const std::string& url);

// Classifies `url` against the configuration; false with `refusal` filled.
bool ClassifySource(const PullConfig& config, const std::string& url, SourceKind* kind, std::string* source,
                    SourceRefusal* refusal);

// The platform address from the configuration and the pull section of the
// internal configuration, with a node lookup through the Tarvik proxy when
// no host is configured (blocks for up to its limit); an empty url when it
// cannot be built.
PullUrl BuildPullUrl(const PullConfig& config);
PullUrl BuildPullUrl(const PullConfig& config, const internal::MediaServerSettings& settings);

// The routing service that confirms external rtmp(s) addresses, as the player
// sees it; installed by the layer that owns the Tarvik proxy. The player does
// the confirmation's steps itself (its own route generation, logs and
// application errors).
class IRouteConfirmer {
 public:
  virtual ~IRouteConfirmer() = default;
  // Whether the application set the proxy address, and the address to ask.
  virtual bool proxyInitialized() = 0;
  virtual std::string proxyAddress() = 0;
  // One blocking route request with the process's SDK identity
  // (ExternalRtmpRouteResolver::RequestRouteBlocking).
  virtual void requestRoute(const std::string& proxyAddress, const ParsedUrl& parsed,
                            const ExternalRtmpRouteResolver::RouteCallback& done) = 0;
};

void InstallRouteConfirmer(std::shared_ptr<IRouteConfirmer> confirmer);
std::shared_ptr<IRouteConfirmer> CurrentRouteConfirmer();

}  // namespace orvan::streaming
