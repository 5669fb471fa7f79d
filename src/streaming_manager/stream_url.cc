#include "streaming_manager/stream_url.h"

#include <cstdlib>

#include "internal/internal_config.h"
#include "rtc_base/logging.h"
#include "streaming/live_push/rtmp_url.h"
#include "tarvik/tarvik_manager.h"
#include "wire/base64.h"
#include "wire/join_token.h"
#include "wire/percent_encoding.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "StreamingManager";
constexpr char kPushSection[] = "push";
constexpr int kRtmpPort = 1935;
constexpr int kWhipDefaultPort = 80;

// A decimal port of 1..65535 from the start of `text`; 0 when none.
int ReadPort(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return 0;
  return static_cast<int>(value);
}

std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    query += (query.empty() ? "" : "&") + key + "=" + wire::PercentEncode(value);
  }
  return query;
}

bool HostIsUsable(const std::string& host) {
  // The RTMP builder's rule: letters, digits, '.', '-', or a bracketed IPv6.
  return !BuildRtmpPushUrl(RtmpUrlParts{MediaServerFamily::kZlm, host, 1, "a", "b", "", "", ""}).url.empty();
}

}  // namespace

bool IsIpv4Literal(const std::string& host) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    size_t digits = 0;
    while (at < host.size() && host[at] >= '0' && host[at] <= '9') ++at, ++digits;
    if (digits == 0) return false;
    ++parts;
    if (at == host.size()) return parts == 4;
    if (host[at] != '.' || parts == 4) return false;
    ++at;
  }
}

PushServerSettings CurrentPushServerSettings() {
  InternalConfig& config = InternalConfig::instance();
  PushServerSettings settings;
  settings.hostOverride = config.getStringFor(kPushSection, "host").value_or("");
  settings.domain = config.serverDomain(kPushSection);
  settings.nodeType = config.nodeType(kPushSection);
  settings.signingKey = config.serverKey(kPushSection);
  settings.expireSeconds = config.serverExpireSeconds(kPushSection);
  settings.httpPort = config.serverHttpPort(kPushSection);
  if (TarvikManager::getInstance().isInitialized()) {
    settings.lookup = [](const std::string& rsName, const std::string& mediaType, const std::string& vhost,
                         std::string* address, std::string* nodeSource) {
      return TarvikManager::getInstance().getPusherIP(rsName, mediaType, *address, nodeSource, vhost);
    };
  }
  return settings;
}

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
    if (!settings.lookup) {
      RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - no proxy address set, "
                          << "App must call orvan_set_proxy_address() OR provide config.host directly";
    } else if (config.tarvikRsName.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - rsName empty, cannot route node-ip lookup";
    } else {
      const std::string mediaType = rtmp ? "RTMP" : "RTC";
      RTC_LOG(LS_INFO) << "buildStreamUrl: Resolving node IP via proxy, rsName=" << config.tarvikRsName
                       << ", mediaType=" << mediaType;
      std::string address, nodeSource;
      if (!settings.lookup(config.tarvikRsName, mediaType, config.vhost, &address, &nodeSource)) {
        RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - node-ip lookup failed";
      } else {
        const size_t colon = address.find(':');
        host = address.substr(0, colon);
        port = colon == std::string::npos ? (rtmp ? kRtmpPort : kWhipDefaultPort) : ReadPort(address.substr(colon + 1));
        if (port == 0) {
          // A node address whose port is not a number counts as a failed lookup.
          RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - node-ip lookup failed";
          host.clear();
        } else {
          looked = true;
          result.nodeSource = nodeSource;
          RTC_LOG(LS_INFO) << "buildStreamUrl: node-ip resolved - IP=" << host << ":" << port
                           << " node_source=" << (nodeSource.empty() ? "(unset)" : nodeSource);
        }
      }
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
      port = config.port > 0 ? config.port : kRtmpPort;
    } else {
      port = settings.httpPort > 0 ? settings.httpPort : config.port > 0 ? config.port : kWhipDefaultPort;
    }
  }
  if (!HostIsUsable(host)) {
    RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - host is not a host name or address";
    return result;
  }

  bool nginx;
  const std::string& source = result.nodeSource;
  if (source == "nginx") {
    nginx = true;
  } else if (source == "zlm" || source == "zlmediakit" || source == "origin") {
    nginx = false;
  } else if (settings.nodeType == "nginx") {
    nginx = true;
  } else if (settings.nodeType == "zlm" || settings.nodeType == "zlmediakit") {
    nginx = false;
  } else if (!config.nginxT.empty() && !config.nginxToken.empty()) {
    nginx = true;
  } else {
    nginx = !IsIpv4Literal(host);
  }

  std::string t = config.nginxT;
  std::string hash = config.nginxToken;
  if (nginx) {
    // The signature is a publish credential: logged by its presence only.
    std::string computedT, computedHash;
    if (ComputeNginxAuth(config.streamName, settings.signingKey, settings.expireSeconds, computedT, computedHash)) {
      t = std::move(computedT);
      hash = std::move(computedHash);
      RTC_LOG(LS_WARNING) << kTag << ": nginx auth computed from server.key";
    }
    if ((t.empty() || hash.empty()) && !config.token.empty()) {
      std::string tokenT, tokenHash;
      if (ExtractNginxAuth(config.token, &tokenT, &tokenHash)) {
        if (t.empty()) t = tokenT;
        if (hash.empty()) hash = tokenHash;
      }
    }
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
  if (config.useLocalServer && whipPort == kRtmpPort) whipPort = kWhipDefaultPort;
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
