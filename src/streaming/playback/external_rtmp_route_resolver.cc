#include "streaming/playback/external_rtmp_route_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "internal/http_request.h"
#include "internal/webrtc_compat.h"
#include "wire/json_limits.h"

namespace orvan::streaming {
namespace {

// The longest DNS name; FFmpeg's RTMP client cuts hosts at 255 bytes.
constexpr size_t kMaxHostBytes = 253;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// 1-65535 written in decimal digits only: FFmpeg would dial port 0 where the
// routing service would read "no port" and answer for the default one.
bool ParsePort(const std::string& text, int32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool IsNameChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

// A host name or IPv4 address: nothing FFmpeg could read as a port, brackets
// or a zone.
bool IsHostName(const std::string& host) { return std::all_of(host.begin(), host.end(), IsNameChar); }

// An IPv6 address without brackets, with an optional "%zone".
bool IsIpv6Literal(const std::string& text) {
  const size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), IsNameChar)) return false;
  }
  in6_addr parsed;
  return address.find(':') != std::string::npos && inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The service's connect host is spliced into the address FFmpeg opens: it
// names a host (name, IPv4, IPv6 with or without its brackets) and nothing
// else, so that it cannot add user information, a path, a query or a port of
// its own, nor move where the host ends.
bool IsPlainHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsIpv6Literal(host.substr(1, host.size() - 2));
  }
  return IsHostName(host) || IsIpv6Literal(host);
}

// How FFmpeg's RTMP connector reads the same address: its host and port
// (-1 when none). The address given to the puller is the one checked, so the
// route is confirmed only for what this returns.
void FfmpegHostAndPort(const std::string& url, std::string* scheme, std::string* host, int* port) {
  std::vector<char> protoBuffer(url.size() + 1), hostBuffer(url.size() + 1);
  *port = -1;
  av_url_split(protoBuffer.data(), static_cast<int>(protoBuffer.size()), nullptr, 0, hostBuffer.data(),
               static_cast<int>(hostBuffer.size()), port, nullptr, 0, url.c_str());
  *scheme = protoBuffer.data();
  *host = hostBuffer.data();
}

RouteResponse FailureAnswer() { return RouteResponse(); }

}  // namespace

std::string ExternalRtmpRouteResolver::GenerateUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return text;
}

std::string ExternalRtmpRouteResolver::NormalizeHost(const std::string& host) {
  std::string out = Lower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

UrlParse ExternalRtmpRouteResolver::ParseUrlChecked(const std::string& url, ParsedUrl* out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return UrlParse::kMalformed;
  if (url.find('\0') != std::string::npos) return UrlParse::kMalformed;
  ParsedUrl parsed;
  parsed.scheme = Lower(url.substr(0, sep));
  if (parsed.scheme != "rtmp" && parsed.scheme != "rtmps") return UrlParse::kMalformed;
  const size_t authorityStart = sep + 3;
  // The authority also ends at '?' or '#', so that a query written right after
  // the host is never taken for part of it (and sent).
  size_t pathStart = url.find_first_of("/?#", authorityStart);
  if (pathStart == std::string::npos) pathStart = url.size();
  std::string authority = url.substr(authorityStart, pathStart - authorityStart);
  // The last '@' ends the user information, as FFmpeg splits the address: the
  // host confirmed here is the host the puller connects to.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // Strict form: a bracketed IPv6 address only as the whole host, at most one
  // ':' outside brackets, and it starts the port.
  std::string portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return UrlParse::kMalformed;
    parsed.host = authority.substr(1, close - 1);
    if (!IsIpv6Literal(parsed.host)) return UrlParse::kMalformed;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return UrlParse::kMalformed;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
      if (portText.find(':') != std::string::npos) return UrlParse::kMalformed;
    }
    parsed.host = authority.substr(0, colon);
    if (!IsHostName(parsed.host)) return UrlParse::kMalformed;
  }
  const size_t question = url.find('?', pathStart);
  const size_t hash = url.find('#', pathStart);
  if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
    parsed.resourcePath = url.substr(pathStart, question - pathStart);
    parsed.query = url.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  } else {
    parsed.resourcePath = url.substr(pathStart, hash == std::string::npos ? std::string::npos : hash - pathStart);
  }
  if (parsed.resourcePath.empty()) parsed.resourcePath = "/";
  // FFmpeg's RTMP client keeps a host in a buffer of 256 bytes and would
  // silently dial a shortened one.
  if (parsed.host.size() > kMaxHostBytes) return UrlParse::kMalformed;
  if (hasPort && !ParsePort(portText, &parsed.port)) return UrlParse::kBadPort;
  // Whatever the strict reading accepts must be what the connector reads:
  // a route confirmed for one host and port while FFmpeg dials another would
  // defeat the confirmation.
  std::string ffmpegScheme, ffmpegHost;
  int ffmpegPort = -1;
  FfmpegHostAndPort(url, &ffmpegScheme, &ffmpegHost, &ffmpegPort);
  if (Lower(ffmpegScheme) != parsed.scheme || Lower(ffmpegHost) != Lower(parsed.host) ||
      ffmpegPort != (hasPort ? parsed.port : -1)) {
    return UrlParse::kMalformed;
  }
  parsed.host = NormalizeHost(parsed.host);
  *out = std::move(parsed);
  return UrlParse::kOk;
}

bool ExternalRtmpRouteResolver::ParseUrl(const std::string& url, ParsedUrl* out) {
  return ParseUrlChecked(url, out) == UrlParse::kOk;
}

std::string ExternalRtmpRouteResolver::BuildRequestJson(const ParsedUrl& parsed, const std::string& requestId,
                                                        const std::string& sdkChannel, const std::string& installId,
                                                        const std::string& appPackage, const std::string& platform,
                                                        const std::string& sdkVersion) {
  // nlohmann's object keeps its keys sorted, which is the order the service expects.
  nlohmann::json body = {{"app_package", appPackage},
                         {"host", parsed.host},
                         {"install_id", installId},
                         {"platform", platform},
                         {"protocol_version", kProtocolVersion},
                         {"request_id", requestId},
                         {"resource_path", parsed.resourcePath},
                         {"scheme", parsed.scheme},
                         {"sdk_channel", sdkChannel},
                         {"sdk_version", sdkVersion}};
  if (parsed.port != 0) body["port"] = parsed.port;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ExternalRtmpRouteResolver::ParseResponseJson(const std::string& text, RouteResponse* out) {
  const nlohmann::json json = wire::ParseJsonBounded(text);
  if (json.is_discarded() || !json.is_object()) return false;
  const auto version = json.find("protocol_version");
  const auto mode = json.find("route_mode");
  if (version == json.end() || mode == json.end()) return false;
  if (!version->is_number_integer() || !mode->is_string()) return false;
  RouteResponse parsed;
  const int64_t v = version->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  parsed.protocolVersion = static_cast<int32_t>(v);
  if (const auto id = json.find("request_id"); id != json.end()) {
    if (!id->is_string()) return false;
    parsed.requestId = id->get<std::string>();
  }
  const std::string modeText = mode->get<std::string>();
  if (modeText == "passthrough") {
    parsed.routeMode = RouteMode::PASSTHROUGH;
  } else if (modeText == "sink") {
    parsed.routeMode = RouteMode::SINK;
    if (const auto host = json.find("connect_host"); host != json.end()) {
      if (!host->is_string()) return false;
      parsed.connectHost = host->get<std::string>();
    }
    if (const auto port = json.find("connect_port"); port != json.end()) {
      if (!port->is_number_integer()) return false;
      const int64_t p = port->get<int64_t>();
      if (p < 0 || p > 65535) return false;
      parsed.connectPort = static_cast<int32_t>(p);
    }
    if (parsed.connectHost.empty() || parsed.connectPort <= 0 || !IsPlainHost(parsed.connectHost)) return false;
  } else {
    parsed.routeMode = RouteMode::INVALID;
    *out = std::move(parsed);
    return false;
  }
  *out = std::move(parsed);
  return true;
}

std::string ExternalRtmpRouteResolver::BuildSinkUrl(const ParsedUrl& parsed, const std::string& connectHost,
                                                    int32_t connectPort) {
  std::string url = parsed.scheme + "://";
  if (connectHost.find(':') != std::string::npos && (connectHost.empty() || connectHost.front() != '['))
    url += "[" + connectHost + "]";
  else
    url += connectHost;
  const bool defaultPort = (parsed.scheme == "rtmp" && connectPort == 1935) ||
                           (parsed.scheme == "rtmps" && connectPort == 443);
  if (connectPort > 0 && !defaultPort) url += ":" + std::to_string(connectPort);
  url += parsed.resourcePath;
  if (!parsed.query.empty()) url += "?" + parsed.query;
  return url;
}

void ExternalRtmpRouteResolver::RequestRouteBlocking(const std::string& proxyAddress, const ParsedUrl& parsed,
                                                     const std::string& sdkChannel, const std::string& installId,
                                                     const std::string& appPackage, const std::string& platform,
                                                     const std::string& sdkVersion, const RouteCallback& done) {
  const std::string requestId = GenerateUuid();
  if (requestId.empty()) {
    done(FailureAnswer(), "Failed to generate request ID");
    return;
  }
  const std::string body =
      BuildRequestJson(parsed, requestId, sdkChannel, installId, appPackage, platform, sdkVersion);
  const std::string url = proxyAddress + kRoutePath;
  RTC_LOG(LS_WARNING) << "[ExtRouteDBG] POST " << url << " body=" << body;
  std::string answer;
  int status = 0;
  if (!HttpPost(url, "application/json; charset=utf-8", body, answer, status, nullptr, kTimeoutSeconds)) {
    done(FailureAnswer(), "HTTP request failed");
    return;
  }
  if (status != 200) {
    RTC_LOG(LS_WARNING) << "[ExtRouteDBG] HTTP " << status << " resp=" << answer;
    done(FailureAnswer(), "HTTP " + std::to_string(status) + ": " + answer);
    return;
  }
  RouteResponse response;
  if (!ParseResponseJson(answer, &response)) {
    done(FailureAnswer(), "Invalid response JSON");
    return;
  }
  if (response.requestId != requestId) {
    done(FailureAnswer(), "request_id mismatch");
    return;
  }
  done(response, "");
}

}  // namespace orvan::streaming
