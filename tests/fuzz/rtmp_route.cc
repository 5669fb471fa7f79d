// Third-party rtmp(s) addresses and the routing service's answers: the
// address confirmed is the one FFmpeg's connector dials, and the address
// rebuilt on the sink node reads back as the host and port the service named.
//
// Input: an address, then optionally a line break and an answer's JSON.
#include <algorithm>
#include <cctype>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "fuzz_target.h"
#include "streaming/playback/external_rtmp_route_resolver.h"

namespace {

using orvan::streaming::ExternalRtmpRouteResolver;
using orvan::streaming::ParsedUrl;
using orvan::streaming::RouteMode;
using orvan::streaming::RouteResponse;
using orvan::streaming::UrlParse;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What FFmpeg's connector reads from `url`: host (lower case, one trailing
// '.' dropped, brackets gone) and port (-1 when none).
void ConnectorReading(const std::string& url, std::string* host, int* port) {
  std::vector<char> proto(url.size() + 1), hostBuffer(url.size() + 1);
  *port = -1;
  av_url_split(proto.data(), static_cast<int>(proto.size()), nullptr, 0, hostBuffer.data(),
               static_cast<int>(hostBuffer.size()), port, nullptr, 0, url.c_str());
  *host = ExternalRtmpRouteResolver::NormalizeHost(hostBuffer.data());
}

}  // namespace

ORVAN_FUZZ_TARGET(rtmp_route) {
  const std::string text(orvan::fuzz::AsText(data, size));
  const size_t newline = text.find('\n');
  const std::string url = text.substr(0, newline);
  ParsedUrl parsed;
  const UrlParse result = ExternalRtmpRouteResolver::ParseUrlChecked(url, &parsed);
  if (result == UrlParse::kOk) {
    FUZZ_CHECK(parsed.scheme == "rtmp" || parsed.scheme == "rtmps");
    FUZZ_CHECK(url.find('\0') == std::string::npos);
    std::string host;
    int port = -1;
    ConnectorReading(url, &host, &port);
    FUZZ_CHECK(host == parsed.host);
    FUZZ_CHECK(port == (parsed.port == 0 ? -1 : parsed.port));
  } else {
    parsed = ParsedUrl();
    parsed.scheme = "rtmp";
    parsed.host = "origin.example";
    parsed.resourcePath = "/live/stream";
  }
  if (newline == std::string::npos) return 0;

  RouteResponse answer;
  if (!ExternalRtmpRouteResolver::ParseResponseJson(text.substr(newline + 1), &answer)) return 0;
  if (answer.routeMode != RouteMode::SINK) return 0;
  FUZZ_CHECK(answer.connectPort > 0 && answer.connectPort <= 65535);
  const std::string sink = ExternalRtmpRouteResolver::BuildSinkUrl(parsed, answer.connectHost, answer.connectPort);
  ParsedUrl again;
  FUZZ_CHECK(ExternalRtmpRouteResolver::ParseUrlChecked(sink, &again) == UrlParse::kOk);
  std::string named = answer.connectHost;
  if (named.size() >= 2 && named.front() == '[' && named.back() == ']') named = named.substr(1, named.size() - 2);
  FUZZ_CHECK(again.host == ExternalRtmpRouteResolver::NormalizeHost(named));
  const bool defaultPort = (parsed.scheme == "rtmp" && answer.connectPort == 1935) ||
                           (parsed.scheme == "rtmps" && answer.connectPort == 443);
  FUZZ_CHECK(again.port == (defaultPort ? 0 : answer.connectPort));
  return 0;
}
