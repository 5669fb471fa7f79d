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
