// Route confirmation of a third-party rtmp(s) address: splits the address,
// asks the routing service behind the Tarvik proxy (one POST of
// <proxy>/live/sdk/node-ip/external) and rebuilds the address on the sink
// node the service names. No state: every operation is a free function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvan::streaming {

struct ParsedUrl {
  std::string scheme;  // "rtmp" or "rtmps"
  std::string host;    // lower case, no trailing '.', no brackets around IPv6
  int32_t port = 0;    // 0 when the address names none
  std::string resourcePath = "/";
  // Never sent to the routing service nor logged: it may carry a stream key.
  std::string query;
};

enum class RouteMode : int32_t { PASSTHROUGH = 0, SINK = 1, INVALID = 2 };

struct RouteResponse {
  int32_t protocolVersion = 1;
  std::string requestId;
  RouteMode routeMode = RouteMode::INVALID;
  std::string connectHost;
  int32_t connectPort = 0;
};

// Outcome of ParseUrl beyond true/false: a port that is not a decimal number
// fails the start (900) rather than refusing the address as not rtmp(s).
enum class UrlParse { kOk, kMalformed, kBadPort };

class ExternalRtmpRouteResolver {
 public:
  // (response, error text); the text is empty on success.
  using RouteCallback = std::function<void(const RouteResponse&, const std::string&)>;

  static constexpr int32_t kProtocolVersion = 1;
  static constexpr int32_t kTimeoutSeconds = 3;
  static constexpr char kRoutePath[] = "/live/sdk/node-ip/external";

  // A random UUID, 36 lower-case characters; empty when no randomness is available.
  static std::string GenerateUuid();
  // Lower-cased, one trailing '.' removed.
  static std::string NormalizeHost(const std::string& host);
  static bool ParseUrl(const std::string& url, ParsedUrl* out);
  static UrlParse ParseUrlChecked(const std::string& url, ParsedUrl* out);
  // Compact JSON, keys in lexicographic order; no "port" when it is 0.
  static std::string BuildRequestJson(const ParsedUrl& parsed, const std::string& requestId,
                                      const std::string& sdkChannel, const std::string& installId,
                                      const std::string& appPackage, const std::string& platform,
                                      const std::string& sdkVersion);
  static bool ParseResponseJson(const std::string& text, RouteResponse* out);
  static std::string BuildSinkUrl(const ParsedUrl& parsed, const std::string& connectHost, int32_t connectPort);
  // One request, no retry, at most kTimeoutSeconds; `done` is called exactly
  // once before this returns.
  static void RequestRouteBlocking(const std::string& proxyAddress, const ParsedUrl& parsed,
                                   const std::string& sdkChannel, const std::string& installId,
                                   const std::string& appPackage, const std::string& platform,
                                   const std::string& sdkVersion, const RouteCallback& done);
};

}  // namespace orvan::streaming
