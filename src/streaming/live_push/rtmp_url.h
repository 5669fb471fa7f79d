// RTMP push URLs: the nginx form (rtmp://host:port/app/stream?t=T&token=H,
// tcUrl rtmp://vhost/app) and the ZLMediaKit form (?vhost=V&token=K), the
// nginx credentials packed in a stream token, and the redaction every log
// line applies to a push URL.
#pragma once

#include <string>

namespace orvan::internal {

inline constexpr int kDefaultRtmpPort = 1935;

enum class MediaServerFamily { kNginx, kZlm };

struct RtmpUrlParts {
  MediaServerFamily family = MediaServerFamily::kNginx;
  std::string host;
  int port = kDefaultRtmpPort;  // below 1: not written
  std::string app;
  std::string stream;
  std::string vhost;
  std::string t;      // nginx
  std::string token;  // nginx: the signature; ZLMediaKit: the stream token
};

struct RtmpPushUrl {
  std::string url;  // empty: no URL (no host, or a host that is not one)
  std::string tcUrl;
};

// Path segments and query values are percent-encoded, so a name holding
// '/', '?', '&' or '#' cannot add or override a parameter. A host holding
// anything but letters, digits, '.', '-' or a bracketed IPv6 address gives
// no URL.
RtmpPushUrl BuildRtmpPushUrl(const RtmpUrlParts& parts);

// The nginx expiry and signature of a stream token: base64 (either alphabet,
// padding and whitespace skipped) of exactly five '|' fields whose fourth is
// the expiry and fifth 32 lower-case hex digits. False otherwise.
bool ExtractNginxAuth(const std::string& token, std::string* t, std::string* signature);

// `url` with the stream name (which is the stream key on most services: a
// lone path segment, else every segment after the first), every query value
// and any user info replaced by "***" and their length, e.g.
// "rtmp://h:1935/live/***(6)?t=***(10)&token=***(32)", "rtmp://h/***(10)".
std::string RedactStreamUrl(const std::string& url);

}  // namespace orvan::internal
