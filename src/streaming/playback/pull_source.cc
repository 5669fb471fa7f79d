#include "streaming/playback/pull_source.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "internal/webrtc_compat.h"
#include "streaming/live_push/rtmp_url.h"
#include "tarvik/tarvik_manager.h"
#include "wire/percent_encoding.h"

namespace orvan::streaming {
namespace {

constexpr char kTag[] = "PullPlayerImpl";
constexpr char kPullSection[] = "pull";

const char* const kVodExtensions[] = {"aac", "asf", "wmv", "wma", "avi", "flac", "flv", "f4v", "m3u8", "mkv",
                                      "mka", "webm", "mov", "mp4", "m4v", "m4a", "3gp", "mp3", "mpg", "mpeg",
                                      "vob", "ts",  "m2ts", "mts", "m1v", "m2v", "ogg", "ogv", "oga", "wav"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::mutex gConfirmerMutex;
std::shared_ptr<IRouteConfirmer> gConfirmer;

}  // namespace

const char* SourceKindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::PLATFORM: return "platform";
    case SourceKind::EXTERNAL: return "external";
    case SourceKind::ABSOLUTE: return "absolute";
  }
  return "?";
}

bool IsRtmpScheme(const std::string& url) {
  const size_t p = url.find("://");
  if (p == std::string::npos || p == 0) return false;
  const std::string scheme = Lower(url.substr(0, p));
  return scheme == "rtmp" || scheme == "rtmps";
}

bool HasVodExtension(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("#?"));
  const size_t dot = path.rfind('.');
  const size_t sep = path.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && sep > dot)) return false;
  const std::string ext = Lower(path.substr(dot + 1));
  return std::find(std::begin(kVodExtensions), std::end(kVodExtensions), ext) != std::end(kVodExtensions);
}

bool ClassifySource(const PullConfig& config, const std::string& url, SourceKind* kind, std::string* source,
                    SourceRefusal* refusal) {
  if (!config.thirdUrl.empty()) {
    if (!url.empty() && url != config.thirdUrl)
      RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": both third_url and a startPull(url) were given "
                          << "and they differ — using third_url";
    if (!IsRtmpScheme(config.thirdUrl)) {
      RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": third_url must be rtmp:// or rtmps://";
      *refusal = {1, "third_url must be an rtmp:// or rtmps:// address. Use full_url for VOD/HLS/HTTP content."};
      return false;
    }
    *kind = SourceKind::EXTERNAL;
    *source = config.thirdUrl;
    return true;
  }
  if (url.empty()) {
    if (config.fullUrl.empty()) {
      *kind = SourceKind::PLATFORM;
      source->clear();
      return true;
    }
    if (!IsRtmpScheme(config.fullUrl)) {
      *kind = SourceKind::ABSOLUTE;
      *source = config.fullUrl;
      return true;
    }
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": SECURITY: full_url carries an rtmp(s) address. "
                      << "Third-party live streams must be declared via third_url so "
                      << "route confirmation cannot be skipped.";
    *refusal = {1, "full_url cannot carry an rtmp:// address. Use third_url for third-party live streams."};
    return false;
  }
  if (IsRtmpScheme(url)) {
    RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": startPull(url) is rtmp(s) — treated as third-party. "
                     << "Prefer declaring it via config.third_url.";
    *kind = SourceKind::EXTERNAL;
  } else if (HasVodExtension(url)) {
    *kind = SourceKind::ABSOLUTE;
  } else {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": startPull(url) is neither rtmp(s) nor a supported "
                        << "VOD container — routed to external confirmation, which will refuse it";
    *kind = SourceKind::EXTERNAL;
  }
  *source = url;
  return true;
}

PullUrl BuildPullUrl(const PullConfig& config) {
  return BuildPullUrl(config, internal::CurrentMediaServerSettings(kPullSection));
}

PullUrl BuildPullUrl(const PullConfig& config, const internal::MediaServerSettings& settings) {
  using internal::MediaServerFamily;
  PullUrl out;
  RTC_LOG(LS_INFO) << kTag << ": buildPullUrl - useLocalServer=" << config.useLocalServer
                   << ", host=" << config.host << ", port=" << config.port
                   << ", fullUrl=" << (config.fullUrl.empty() ? "(none)" : internal::RedactStreamUrl(config.fullUrl));
  if (!config.fullUrl.empty()) {
    if (config.fullUrl.rfind("rtmp://", 0) == 0 || config.fullUrl.rfind("rtmps://", 0) == 0) {
      RTC_LOG(LS_ERROR) << kTag << ": SECURITY: config_.fullUrl contains third-party RTMP URL. "
                        << "Third-party streams must be played via startPull(url) with external routing. "
                        << "Using config_.fullUrl for third-party URLs bypasses routing confirmation.";
      return out;
    }
    RTC_LOG(LS_INFO) << kTag << ": buildPullUrl - using full_url verbatim (non-RTMP external protocol)";
    out.url = config.fullUrl;
    return out;
  }
  const bool whep = config.protocol != StreamingProtocol::RTMP;
  std::string configuredHost = config.host;
  if (!settings.hostOverride.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": internal config server.host override = " << settings.hostOverride;
    configuredHost = settings.hostOverride;
  }
  std::string host;
  int port = 0;
  bool looked = false;
  if (!config.useLocalServer && configuredHost.empty()) {
    const std::string mediaType = whep ? internal::kTarvikMediaRtc : internal::kTarvikMediaRtmp;
    if (settings.lookup && !config.tarvikRsName.empty())
      RTC_LOG(LS_INFO) << kTag << ": buildPullUrl - resolving node IP via proxy, rsName=" << config.tarvikRsName;
    internal::MediaNode node;
    switch (internal::LookUpMediaNode(settings, config.tarvikRsName, mediaType, config.vhost,
                                      whep ? internal::kDefaultWebPort : internal::kDefaultRtmpPort, &node)) {
      case internal::NodeLookup::kNoProxy:
        RTC_LOG(LS_WARNING) << kTag << ": buildPullUrl - no proxy address set, "
                            << "App must call orvan_set_proxy_address() OR provide config.host directly";
        break;
      case internal::NodeLookup::kNoRsName:
        RTC_LOG(LS_WARNING) << kTag << ": buildPullUrl - rsName empty, cannot route node-ip lookup";
        break;
      case internal::NodeLookup::kFailed:
        RTC_LOG(LS_ERROR) << kTag << ": buildPullUrl - node-ip lookup failed";
        break;
      case internal::NodeLookup::kBadPort:
        // The proxy named a node but no usable port for it: not a host to fall back from.
        RTC_LOG(LS_ERROR) << kTag << ": buildPullUrl - node-ip lookup failed (the node's port is not a number)";
        out.badNodeAnswer = true;
        return out;
      case internal::NodeLookup::kResolved:
        looked = true;
        host = node.host;
        port = node.port;
        out.nodeSource = node.nodeSource;
        RTC_LOG(LS_INFO) << kTag << ": buildPullUrl - node-ip resolved, IP=" << host << ":" << port
                         << " node_source=" << (node.nodeSource.empty() ? "(unset)" : node.nodeSource);
        break;
    }
  }
  if (!looked) {
    if (configuredHost.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": buildPullUrl - host is empty";
      return out;
    }
    host = configuredHost.substr(0, configuredHost.find(':'));
    port = whep ? (settings.httpPort > 0 ? settings.httpPort : internal::kDefaultWebPort) : config.port;
  }
  if (!internal::IsUrlHost(host)) {
    RTC_LOG(LS_ERROR) << kTag << ": buildPullUrl - host is not a host name or address";
    return out;
  }
  const bool nginx = internal::DecideServerFamily(out.nodeSource, Lower(settings.nodeType),
                                                  !config.nginxT.empty() && !config.nginxToken.empty(),
                                                  host) == MediaServerFamily::kNginx;
  std::string t, hash;
  if (nginx) {
    internal::NginxCredentials credentials = internal::ResolveNginxCredentials(
        settings, config.streamName, config.nginxT, config.nginxToken, config.token);
    t = std::move(credentials.t);
    hash = std::move(credentials.hash);
    // The signature lets anyone play the stream until t: its length only.
    if (credentials.computed)
      RTC_LOG(LS_WARNING) << kTag << ": nginx auth computed from server.key" << " t=" << t
                          << " token=***(" << hash.size() << ")";
  }
  if (!whep) {
    internal::RtmpUrlParts parts;
    parts.family = nginx ? MediaServerFamily::kNginx : MediaServerFamily::kZlm;
    parts.host = host;
    parts.port = port;
    parts.app = config.appName;
    parts.stream = config.streamName;
    if (nginx) {
      parts.vhost = config.vhost;
      parts.t = t;
      parts.token = hash;
    } else if (!config.useLocalServer) {
      parts.vhost = config.vhost;
      parts.token = config.token;
    }
    const internal::RtmpPushUrl built = internal::BuildRtmpPushUrl(parts);
    out.url = built.url;
    if (nginx) {
      out.tcUrl = built.tcUrl;
      if (out.tcUrl.empty())
        RTC_LOG(LS_WARNING) << kTag << ": nginx-rtmp pull without vhost/app — tcUrl skipped";
    }
  } else {
    std::vector<std::string> query;
    auto add = [&](const char* key, const std::string& value) {
      if (!value.empty()) query.push_back(std::string(key) + "=" + wire::PercentEncode(value));
    };
    const bool tls = port == 443 || port == 8443;
    std::string url = std::string(tls ? "https://" : "http://") + host;
    if (port >= 1 && port != 80 && port != 443) url += ":" + std::to_string(port);
    if (nginx) {
      if (!config.appName.empty()) url += "/whep/" + wire::PercentEncode(config.appName);
      if (!config.streamName.empty()) url += "/" + wire::PercentEncode(config.streamName);
      add("t", t);
      add("token", hash);
    } else {
      url += "/index/api/whep";
      add("app", config.appName);
      add("stream", config.streamName);
      if (!config.useLocalServer) add("vhost", config.vhost);
      add("token", config.token);
    }
    for (size_t i = 0; i < query.size(); ++i) url += (i == 0 ? "?" : "&") + query[i];
    out.url = url;
  }
  RTC_LOG(LS_INFO) << kTag << ": buildPullUrl result url=" << internal::RedactStreamUrl(out.url)
                   << " tcUrl=" << (out.tcUrl.empty() ? "(default)" : out.tcUrl)
                   << " nodeSource=" << (out.nodeSource.empty() ? "(ZLM)" : out.nodeSource);
  return out;
}

void InstallRouteConfirmer(std::shared_ptr<IRouteConfirmer> confirmer) {
  std::lock_guard<std::mutex> lock(gConfirmerMutex);
  gConfirmer = std::move(confirmer);
}

std::shared_ptr<IRouteConfirmer> CurrentRouteConfirmer() {
  std::lock_guard<std::mutex> lock(gConfirmerMutex);
  return gConfirmer;
}

}  // namespace orvan::streaming
