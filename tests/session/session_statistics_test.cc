#include "session/controller/session_statistics.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

orvan::OrvanRTCCallStatsObjc Stats(double renderFps) {
  orvan::OrvanRTCCallStatsObjc stats;
  stats.width = 1920;
  stats.height = 1080;
  stats.fps = 59.6;
  stats.renderFps = renderFps;
  stats.videoBitrateKbps = 4500;
  return stats;
}

TEST(SessionStatisticsTest, ReceiveLineTurnsRedWhenDisplayFallsBehindTheEncoder) {
  struct Case {
    std::optional<orvan::OrvanRTCCallStatsObjc> stats;
    int encoderFps;
    const char* text;
    bool red;
  } cases[] = {
      {std::nullopt, 60, "", false},
      {Stats(60), 60, "1920x1080  4.5 Mbps  解码 60 fps  显示 60 fps", false},
      {Stats(54), 60, "1920x1080  4.5 Mbps  解码 60 fps  显示 54 fps", false},
      {Stats(53.9), 60, "1920x1080  4.5 Mbps  解码 60 fps  显示 54 fps", true},
      {Stats(-1), 60, "1920x1080  4.5 Mbps  解码 60 fps  显示 -- fps", false},
      {Stats(10), 0, "1920x1080  4.5 Mbps  解码 60 fps  显示 10 fps", false},
  };
  for (const Case& c : cases) {
    const ReceiveStatisticsLine line = FormatReceiveStatistics(c.stats, c.encoderFps);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.red, c.red) << c.text;
  }
  orvan::OrvanRTCCallStatsObjc beforeVideo;
  EXPECT_EQ(FormatReceiveStatistics(beforeVideo, 60).text, "");
}

TEST(SessionStatisticsTest, SendLineNamesUnknownCodecs) {
  orvan::OrvanRTCCallStatsObjc stats = Stats(60);
  stats.videoCodec = "H264";
  stats.rttMs = 3.4;
  stats.packetLossRate = 0.013;
  EXPECT_EQ(FormatSendStatistics(stats),
            "[host][上行] 视频 4500kbps 1920x1080@60fps (H264) | 音频 0kbps (?) | rtt 3ms 丢包 1.3%");
  EXPECT_EQ(FormatSendStatistics(std::nullopt), "[host][上行] 拿不到统计");
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

TEST(SessionStatisticsTest, StatisticsBoxShowsTimeRouteAndFigures) {
  orvan::OrvanRTCCallStatsObjc stats;
  stats.width = 1920;
  stats.height = 1080;
  stats.videoCodec = "H264";
  stats.fps = 58.6;
  stats.renderFps = 59.6;
  stats.videoBitrateKbps = 5321;
  stats.rttMs = 3.4;
  stats.packetLossRate = 0.0125;
  struct Case {
    const char* local;
    const char* remote;
    const char* transport;
    long elapsed;
    const char* text;
  } cases[] = {
      {"", "", "", 3723, "01:02:03\n1920x1080 H264\n60 fps\n5321 Kbps\n3 ms\n1.2% loss"},
      {"host", "srflx", "udp", 59, "00:00:59\nUDP LAN\n1920x1080 H264\n60 fps\n5321 Kbps\n3 ms\n1.2% loss"},
      {"relay", "host", "", 360000, "100:00:00\nRELAY\n1920x1080 H264\n60 fps\n5321 Kbps\n3 ms\n1.2% loss"},
  };
  for (const Case& c : cases) {
    stats.localCandidateType = c.local;
    stats.remoteCandidateType = c.remote;
    stats.mediaTransport = c.transport;
    EXPECT_EQ(FormatStatisticsBox(stats, c.elapsed), c.text) << c.elapsed;
  }
  // The decode rate stands in while the display rate is unknown.
  stats.renderFps = -1;
  EXPECT_NE(FormatStatisticsBox(stats, 0).find("\n59 fps\n"), std::string::npos);
  EXPECT_EQ(FormatStatisticsBox(std::nullopt, 5), "");
  stats.width = 0;
  EXPECT_EQ(FormatStatisticsBox(stats, 5), "");
}

}  // namespace
}  // namespace kestov
