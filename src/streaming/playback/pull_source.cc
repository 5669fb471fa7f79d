#include "streaming/playback/pull_source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"

namespace orvan::streaming {
namespace {

const char* const kVodExtensions[] = {"aac", "asf", "wmv", "wma", "avi", "flac", "flv", "f4v", "m3u8", "mkv",
                                      "mka", "webm", "mov", "mp4", "m4v", "m4a", "3gp", "mp3", "mpg", "mpeg",
                                      "vob", "ts",  "m2ts", "mts", "m1v", "m2v", "ogg", "ogv", "oga", "wav"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Path and query parts are percent-encoded so that a value cannot add a
// query parameter or a path segment of its own.
std::string Encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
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

bool IsIpv4Literal(const std::string& host) {
  int a, b, c, d;
  char extra;
  return std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &extra) == 4;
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
  PullUrl out;
  auto& internal = internal::InternalConfig::instance();
  RTC_LOG(LS_INFO) << "PullPlayerImpl" << ": buildPullUrl - useLocalServer=" << config.useLocalServer
                   << ", host=" << config.host << ", port=" << config.port
                   << ", fullUrl=" << (config.fullUrl.empty() ? "(none)" : config.fullUrl);
  if (!config.fullUrl.empty()) {
    if (config.fullUrl.rfind("rtmp://", 0) == 0 || config.fullUrl.rfind("rtmps://", 0) == 0) {
      RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": SECURITY: config_.fullUrl contains third-party RTMP URL. "
                        << "Third-party streams must be played via startPull(url) with external routing. "
                        << "Using config_.fullUrl for third-party URLs bypasses routing confirmation.";
      return out;
    }
    out.url = config.fullUrl;
    return out;
  }
  std::string host = config.host;
  if (auto h = internal.getStringFor("pull", "host"); h && !h->empty()) {
    RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": internal config server.host override = " << *h;
    host = *h;
  }
  const std::string nodeType = Lower(internal.nodeType("pull"));
  if (host.empty()) {
    RTC_LOG(LS_ERROR) << "PullPlayerImpl" << ": buildPullUrl - host is empty";
    return out;
  }
  host = host.substr(0, host.find(':'));
  const bool whep = config.protocol != StreamingProtocol::RTMP;
  int port = config.port;
  if (whep) {
    const auto httpPort = internal.getIntFor("pull", "http_port");
    port = httpPort && *httpPort > 0 ? *httpPort : 80;
  }
  bool nginx;
  if (nodeType == "nginx") nginx = true;
  else if (nodeType == "zlm" || nodeType == "zlmediakit") nginx = false;
  else if (!config.nginxT.empty() && !config.nginxToken.empty()) nginx = true;
  else nginx = !IsIpv4Literal(host);
  std::vector<std::string> query;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) query.push_back(std::string(key) + "=" + Encode(value));
  };
  std::string url;
  if (!whep) {
    url = "rtmp://" + host + (port >= 1 ? ":" + std::to_string(port) : "");
    if (!config.appName.empty()) url += "/" + Encode(config.appName);
    if (!config.streamName.empty()) url += "/" + Encode(config.streamName);
    if (nginx) {
      add("t", config.nginxT);
      add("token", config.nginxToken);
    } else if (!config.useLocalServer) {
      add("vhost", config.vhost);
      add("token", config.token);
    }
  } else {
    const bool tls = port == 443 || port == 8443;
    url = std::string(tls ? "https://" : "http://") + host + (port != 80 && port != 443 ? ":" + std::to_string(port) : "");
    if (nginx) {
      if (!config.appName.empty()) url += "/whep/" + Encode(config.appName);
      if (!config.streamName.empty()) url += "/" + Encode(config.streamName);
      add("t", config.nginxT);
      add("token", config.nginxToken);
    } else {
      url += "/index/api/whep";
      add("app", config.appName);
      add("stream", config.streamName);
      if (!config.useLocalServer) add("vhost", config.vhost);
      add("token", config.token);
    }
  }
  for (size_t i = 0; i < query.size(); ++i) url += (i == 0 ? "?" : "&") + query[i];
  out.url = url;
  if (!whep && nginx) {
    if (!config.vhost.empty() && !config.appName.empty())
      out.tcUrl = "rtmp://" + config.vhost + "/" + config.appName;
    else
      RTC_LOG(LS_WARNING) << "PullPlayerImpl" << ": nginx-rtmp pull without vhost/app — tcUrl skipped";
  }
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
