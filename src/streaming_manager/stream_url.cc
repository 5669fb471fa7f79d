#include "streaming_manager/stream_url.h"

#include "internal/internal_config.h"
#include "rtc_base/logging.h"
#include "streaming/live_push/rtmp_url.h"
#include "wire/base64.h"
#include "wire/join_token.h"
#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";
constexpr char kPushSection[] = "push";

std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    query += (query.empty() ? "" : "&") + key + "=" + wire::PercentEncode(value);
  }
  return query;
}

}  // namespace

PushServerSettings CurrentPushServerSettings() { return CurrentMediaServerSettings(kPushSection); }

void ApplyStreamToken(StreamConfig* config, const std::string& domain) {
  if (!config->token.empty()) {
    const std::string decoded = wire::Base64DecodeForgiving(config->token);
    const std::vector<std::string_view> fields = wire::SplitJoinTokenFields(decoded);
    if (!decoded.empty() && fields.size() >= 2 && !fields[0].empty() && !fields[1].empty()) {
      RTC_LOG(LS_INFO) << kTag << ": Token decoded — vhost=" << fields[0] << " app=" << fields[1];
      config->vhost = std::string(fields[0]);
      config->appName = std::string(fields[1]);
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": Token present but not parseable as base64(vhost|app|...) —"
                          << " keeping caller-supplied appName/vhost";
    }
  }
  if (!domain.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": internal config server.domain override = " << domain << " (was "
                        << config->vhost << ")";
    config->vhost = domain;
  }
}

BuiltStreamUrl BuildStreamUrl(const StreamConfig& config, StreamingProtocol protocol,
                              const PushServerSettings& settings) {
  BuiltStreamUrl result;
  const bool rtmp = protocol == StreamingProtocol::RTMP;
  if (protocol != StreamingProtocol::RTMP && protocol != StreamingProtocol::RTC) return result;
  RTC_LOG(LS_INFO) << kTag << ": buildStreamUrl START - enableTarvik=" << config.enableTarvik
                   << ", useLocalServer=" << config.useLocalServer << ", host=" << config.host
                   << ", port=" << config.port;
  std::string hostSource = config.host;
  if (!settings.hostOverride.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": internal config server.host override = " << settings.hostOverride;
    hostSource = settings.hostOverride;
  }
  std::string host;
  int port = 0;
  bool looked = false;
  if (config.useLocalServer) {
    RTC_LOG(LS_INFO) << "buildStreamUrl: using local server mode, host=" << config.host;
  } else if (hostSource.empty()) {
    const std::string mediaType = rtmp ? "RTMP" : "RTC";
    if (settings.lookup && !config.tarvikRsName.empty()) {
      RTC_LOG(LS_INFO) << "buildStreamUrl: Resolving node IP via proxy, rsName=" << config.tarvikRsName
                       << ", mediaType=" << mediaType;
    }
    MediaNode node;
    switch (LookUpMediaNode(settings, config.tarvikRsName, mediaType, config.vhost,
                            rtmp ? kDefaultRtmpPort : kDefaultWebPort, &node)) {
      case NodeLookup::kNoProxy:
        RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - no proxy address set, "
                            << "App must call orvan_set_proxy_address() OR provide config.host directly";
        break;
      case NodeLookup::kNoRsName:
        RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - rsName empty, cannot route node-ip lookup";
        break;
      case NodeLookup::kFailed:
      case NodeLookup::kBadPort:
        // A node address whose port is not a number counts as a failed lookup.
        RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - node-ip lookup failed";
        break;
      case NodeLookup::kResolved:
        looked = true;
        host = node.host;
        port = node.port;
        result.nodeSource = node.nodeSource;
        RTC_LOG(LS_INFO) << "buildStreamUrl: node-ip resolved - IP=" << host << ":" << port
                         << " node_source=" << (node.nodeSource.empty() ? "(unset)" : node.nodeSource);
        break;
    }
  }
  if (!looked) {
    if (hostSource.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - host empty (node-ip lookup unused/failed)";
      return result;
    }
    host = hostSource.substr(0, hostSource.find(':'));
    // The configured port counts when set: a URL given with a port must not
    // be published to the default one.
    if (rtmp) {
      port = config.port > 0 ? config.port : kDefaultRtmpPort;
    } else {
      port = settings.httpPort > 0 ? settings.httpPort : config.port > 0 ? config.port : kDefaultWebPort;
    }
  }
  if (!IsUrlHost(host)) {
    RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - host is not a host name or address";
    return result;
  }

  const bool nginx = DecideServerFamily(result.nodeSource, settings.nodeType,
                                        !config.nginxT.empty() && !config.nginxToken.empty(),
                                        host) == MediaServerFamily::kNginx;
  std::string t = config.nginxT;
  std::string hash = config.nginxToken;
  if (nginx) {
    NginxCredentials credentials =
        ResolveNginxCredentials(settings, config.streamName, config.nginxT, config.nginxToken, config.token);
    t = std::move(credentials.t);
    hash = std::move(credentials.hash);
    // The signature is a publish credential: logged by its presence only.
    if (credentials.computed) RTC_LOG(LS_WARNING) << kTag << ": nginx auth computed from server.key";
  }
  const std::string vhost = config.vhost.empty() ? std::string(kDefaultZlmVhost) : config.vhost;

  if (rtmp) {
    RtmpUrlParts parts;
    parts.family = nginx ? MediaServerFamily::kNginx : MediaServerFamily::kZlm;
    parts.host = host;
    parts.port = port;
    parts.app = config.appName;
    parts.stream = config.streamName;
    parts.vhost = nginx ? config.vhost : vhost;
    parts.t = t;
    parts.token = nginx ? hash : config.token;
    const RtmpPushUrl built = BuildRtmpPushUrl(parts);
    result.url = built.url;
    result.tcUrl = built.tcUrl;
    if (nginx && result.tcUrl.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": nginx-rtmp without vhost/app — tcUrl skipped";
    }
    return result;
  }

  int whipPort = port;
  if (config.useLocalServer && whipPort == kDefaultRtmpPort) whipPort = kDefaultWebPort;
  std::string url = (whipPort == 443 || whipPort == 8443) ? "https://" : "http://";
  url += host;
  if (whipPort >= 1 && whipPort != 80 && whipPort != 443) url += ":" + std::to_string(whipPort);
  std::string query;
  if (nginx) {
    if (!config.appName.empty()) url += "/whip/" + wire::PercentEncode(config.appName);
    if (!config.streamName.empty()) url += "/" + wire::PercentEncode(config.streamName);
    query = Query({{"t", t}, {"token", hash}});
  } else {
    url += "/index/api/whip";
    query = Query({{"app", config.appName}, {"stream", config.streamName}, {"vhost", vhost}, {"token", config.token}});
  }
  if (!query.empty()) url += "?" + query;
  result.url = url;
  return result;
}

}  // namespace orvan::internal
