#include "streaming/live_push/media_server.h"

#include <cstdlib>

#include "internal/internal_config.h"
#include "tarvik/tarvik_manager.h"

namespace orvan::internal {
namespace {

// A decimal port of 1..65535 making up all of `text`; 0 when none.
int ReadPort(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return 0;
  return static_cast<int>(value);
}

}  // namespace

MediaServerSettings CurrentMediaServerSettings(const std::string& section) {
  InternalConfig& config = InternalConfig::instance();
  MediaServerSettings settings;
  settings.hostOverride = config.getStringFor(section, "host").value_or("");
  settings.domain = config.serverDomain(section);
  settings.nodeType = config.nodeType(section);
  settings.signingKey = config.serverKey(section);
  settings.expireSeconds = config.serverExpireSeconds(section);
  settings.httpPort = config.serverHttpPort(section);
  if (TarvikManager::getInstance().isInitialized()) {
    settings.lookup = [](const std::string& rsName, const std::string& mediaType, const std::string& vhost,
                         std::string* address, std::string* nodeSource) {
      return TarvikManager::getInstance().getPusherIP(rsName, mediaType, *address, nodeSource, vhost);
    };
  }
  return settings;
}

NodeLookup LookUpMediaNode(const MediaServerSettings& settings, const std::string& rsName,
                           const std::string& mediaType, const std::string& vhost, int defaultPort, MediaNode* node) {
  if (!settings.lookup) return NodeLookup::kNoProxy;
  if (rsName.empty()) return NodeLookup::kNoRsName;
  std::string address, nodeSource;
  if (!settings.lookup(rsName, mediaType, vhost, &address, &nodeSource) || address.empty()) return NodeLookup::kFailed;
  // "host", "host:port", "[v6]" or "[v6]:port".
  size_t hostEnd = address.find(':');
  if (address.front() == '[') {
    const size_t close = address.find(']');
    hostEnd = close == std::string::npos ? std::string::npos : close + 1;
    if (hostEnd < address.size() && address[hostEnd] != ':') return NodeLookup::kBadPort;
  }
  int port = defaultPort;
  if (hostEnd != std::string::npos && hostEnd < address.size()) {
    port = ReadPort(address.substr(hostEnd + 1));
    if (port == 0) return NodeLookup::kBadPort;
  }
  node->host = address.substr(0, hostEnd);
  node->port = port;
  node->nodeSource = nodeSource;
  return NodeLookup::kResolved;
}

MediaServerFamily DecideServerFamily(const std::string& nodeSource, const std::string& nodeType,
                                     bool hasNginxCredentials, const std::string& host) {
  if (nodeSource == "nginx") return MediaServerFamily::kNginx;
  if (nodeSource == "zlm" || nodeSource == "zlmediakit" || nodeSource == "origin") return MediaServerFamily::kZlm;
  if (nodeType == "nginx") return MediaServerFamily::kNginx;
  if (nodeType == "zlm" || nodeType == "zlmediakit") return MediaServerFamily::kZlm;
  if (hasNginxCredentials) return MediaServerFamily::kNginx;
  return IsIpv4Literal(host) ? MediaServerFamily::kZlm : MediaServerFamily::kNginx;
}

NginxCredentials ResolveNginxCredentials(const MediaServerSettings& settings, const std::string& streamName,
                                         const std::string& nginxT, const std::string& nginxToken,
                                         const std::string& token) {
  NginxCredentials out{nginxT, nginxToken, false};
  std::string t, hash;
  if (ComputeNginxAuth(streamName, settings.signingKey, settings.expireSeconds, t, hash)) {
    out.t = std::move(t);
    out.hash = std::move(hash);
    out.computed = true;
  }
  if ((out.t.empty() || out.hash.empty()) && !token.empty()) {
    std::string tokenT, tokenHash;
    if (ExtractNginxAuth(token, &tokenT, &tokenHash)) {
      if (out.t.empty()) out.t = tokenT;
      if (out.hash.empty()) out.hash = tokenHash;
    }
  }
  return out;
}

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

bool IsUrlHost(const std::string& host) {
  return !BuildRtmpPushUrl(RtmpUrlParts{MediaServerFamily::kZlm, host, 1, "a", "b", "", "", ""}).url.empty();
}

}  // namespace orvan::internal
