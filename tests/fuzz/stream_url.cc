// A stream configuration as an application or a stream token gives it: the
// push address built from it, and its log form without the stream key.
//
// Input: lines of token, host, port, app, stream, server family, signing key.
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "streaming/live_push/rtmp_url.h"
#include "streaming_manager/stream_url.h"
#include "wire/percent_encoding.h"

ORVAN_FUZZ_TARGET(stream_url) {
  using namespace orvan::internal;
  std::vector<std::string> lines(1);
  for (char c : orvan::fuzz::AsText(data, size)) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  lines.resize(7);
  orvan::StreamConfig config;
  config.token = lines[0];
  config.host = lines[1];
  config.port = std::atoi(lines[2].c_str());
  config.appName = lines[3];
  config.streamName = lines[4];
  PushServerSettings settings;
  settings.nodeType = lines[5];
  settings.signingKey = lines[6];
  ApplyStreamToken(&config, "");
  for (auto protocol : {orvan::StreamingProtocol::RTMP, orvan::StreamingProtocol::RTC}) {
    const BuiltStreamUrl built = BuildStreamUrl(config, protocol, settings);
    if (built.url.empty() || protocol != orvan::StreamingProtocol::RTMP) continue;
    const std::string key = orvan::wire::PercentEncode(config.streamName);
    if (key.size() >= 8 && built.url.find(key) == built.url.rfind(key) && key.find_first_of("*()") == std::string::npos) {
      FUZZ_CHECK(RedactStreamUrl(built.url).find(key) == std::string::npos);
    }
  }
  return 0;
}
