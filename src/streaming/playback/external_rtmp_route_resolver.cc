#include "streaming/playback/external_rtmp_route_resolver.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/http_request.h"
#include "internal/webrtc_compat.h"
#include "wire/json_limits.h"

namespace orvan::streaming {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// 0-65535 written in decimal digits only.
bool ParsePort(const std::string& text, int32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

// The service's connect host is spliced into the address FFmpeg opens: it may
// name a host (name, IPv4, IPv6 with or without brackets), nothing else, so
// that it cannot add user information, a path or a query of its own.
bool IsPlainHost(const std::string& host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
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
  ParsedUrl parsed;
  parsed.scheme = Lower(url.substr(0, sep));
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
  std::string portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return UrlParse::kMalformed;
    parsed.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      hasPort = true;
      portText = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    parsed.host = authority.substr(0, colon);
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
  if (parsed.scheme != "rtmp" && parsed.scheme != "rtmps") return UrlParse::kMalformed;
  if (hasPort && !ParsePort(portText, &parsed.port)) return UrlParse::kBadPort;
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
