// RTMP push addresses: what is built from a configuration's parts is what
// FFmpeg reads back, stream tokens are read strictly, and the log form of an
// address keeps its stream key and credentials out.
//
// Input: lines of an address, then host, port, app, stream, t, token.
#include <cctype>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "fuzz_target.h"
#include "streaming/live_push/rtmp_url.h"
#include "wire/percent_encoding.h"

namespace {

using namespace orvan::internal;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

// The last path segment of an address: where most services put the key.
std::string LastSegment(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t path = url.find_first_of("/?#", scheme + 3);
  if (path == std::string::npos || url[path] != '/') return {};
  const std::string pathOnly = url.substr(path, url.find_first_of("?#", path) - path);
  return pathOnly.substr(pathOnly.rfind('/') + 1);
}

}  // namespace

ORVAN_FUZZ_TARGET(rtmp_url) {
  std::vector<std::string> lines = Lines(std::string(orvan::fuzz::AsText(data, size)));
  lines.resize(7);
  const std::string& url = lines[0];

  // A key long enough to be told apart, not written before itself, never
  // reaches a log in the clear.
  const std::string redacted = RedactStreamUrl(url);
  const std::string key = LastSegment(url);
  if (key.size() >= 8 && key.find_first_of("*()") == std::string::npos &&
      url.substr(0, url.size() - key.size()).find(key) == std::string::npos && url.find('\0') == std::string::npos) {
    FUZZ_CHECK(redacted.find(key) == std::string::npos);
  }

  std::string t, signature;
  if (ExtractNginxAuth(url, &t, &signature)) {
    FUZZ_CHECK(signature.size() == 32);
    for (char c : signature) FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  }

  RtmpUrlParts parts;
  parts.host = lines[1];
  parts.port = std::atoi(lines[2].c_str());
  parts.app = lines[3];
  parts.stream = lines[4];
  parts.t = lines[5];
  parts.token = lines[6];
  parts.family = size % 2 ? MediaServerFamily::kZlm : MediaServerFamily::kNginx;
  const RtmpPushUrl built = BuildRtmpPushUrl(parts);
  if (built.url.empty()) return 0;
  // The connector dials the configured host and port.
  std::vector<char> proto(built.url.size() + 1), host(built.url.size() + 1);
  int port = -1;
  av_url_split(proto.data(), static_cast<int>(proto.size()), nullptr, 0, host.data(), static_cast<int>(host.size()),
               &port, nullptr, 0, built.url.c_str());
  std::string expectedHost = parts.host;
  if (expectedHost.size() >= 2 && expectedHost.front() == '[') expectedHost = expectedHost.substr(1, expectedHost.size() - 2);
  FUZZ_CHECK(std::string(proto.data()) == "rtmp");
  FUZZ_CHECK(std::string(host.data()) == expectedHost);
  FUZZ_CHECK(port == (parts.port >= 1 ? parts.port : -1));
  // Nothing of the stream name, the signature or the token is logged.
  const std::string shown = RedactStreamUrl(built.url);
  for (const std::string* secret : {&parts.stream, &parts.token}) {
    const std::string encoded = orvan::wire::PercentEncode(*secret);
    if (encoded.size() >= 8 && built.url.find(encoded) == built.url.rfind(encoded) &&
        encoded.find_first_of("*()") == std::string::npos) {
      FUZZ_CHECK(shown.find(encoded) == std::string::npos);
    }
  }
  return 0;
}
