// What a push tells the quality telemetry: its start from the configuration
// and one sample from the manager's statistics, field by field.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "c_api/streaming_qoe.h"
#include "support/reference_base64.h"

namespace orvan::capi {
namespace {

using Sample = qoe::QoeLiveBinder::SampleInput;

TEST(PushQoeRulesTest, FailureTextsOfTheRtmpPublisherMapToTheTokenOrTheConnection) {
  struct Case {
    const char* text;
    int32_t code;
  };
  const Case cases[] = {
      {"Invalid stream name or duplicate stream", 300},
      {"Authentication failed (401)", 300},
      {"Access forbidden (403)", 300},
      {"Max retries reached: Connection refused, check server", 104},
      {"Connection timeout", 104},
      {"Failed to connect to RTMP server", 104},
      {"", 104},
  };
  for (const Case& c : cases) EXPECT_EQ(PushFailureCode(c.text), c.code) << c.text;
}

TEST(PushQoeRulesTest, StartTakesTheTargetsOfTheConfiguration) {
  struct Case {
    const char* name;
    int width, height, fps, videoBps, audioBps, protocol;
    bool noVideoTargets;
    std::optional<int32_t> width_, fps_, videoKbps, audioKbps;
    bool rtc;
  };
  const Case cases[] = {
      {"all set", 1280, 720, 30, 2500000, 128000, 0, false, 1280, 30, 2500, 128, false},
      {"rtc", 640, 360, 15, 800000, 64000, 1, false, 640, 15, 800, 64, true},
      {"no size: no video targets", 0, 720, 30, 2500000, 128000, 0, true, std::nullopt, std::nullopt,
       std::nullopt, 128, false},
      {"zero rates left out", 640, 360, 0, 0, 0, 0, false, 640, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamConfig config;
    config.width = c.width;
    config.height = c.height;
    config.fps = c.fps;
    config.videoBitrate = c.videoBps;
    config.audioBitrate = c.audioBps;
    config.protocol = c.protocol;
    config.streamName = "room";
    config.host = "push.example.net";
    config.token = test::ReferenceBase64("vhost-a|chan|user|0|1|sig");
    const qoe::QoeLiveBinder::StartInfo info = PushQoeStartInfo(config);
    EXPECT_TRUE(info.push);
    EXPECT_EQ(info.rtc, c.rtc);
    EXPECT_EQ(info.streamId, "room");
    EXPECT_EQ(info.mediaHost, "push.example.net");
    EXPECT_EQ(info.businessVhost, "vhost-a");
    EXPECT_EQ(info.noVideoTargets, c.noVideoTargets);
    EXPECT_EQ(info.targetVideoWidth, c.width_);
    EXPECT_EQ(info.targetVideoFps, c.fps_);
    EXPECT_EQ(info.targetVideoBitrateKbps, c.videoKbps);
    EXPECT_EQ(info.targetAudioBitrateKbps, c.audioKbps);
  }
}

TEST(PushQoeRulesTest, SampleKeepsOnlyMeaningfulFigures) {
  StreamingStats stats;
  stats.fps = 30;
  stats.width = -1;
  stats.height = 0;
  stats.videoBitrateKbps = 900;
  stats.audioBitrateKbps = -5;
  stats.rttMs = 0;
  stats.packetLossRate = 0;
  stats.jitterMs = -1;
  stats.videoFreezeMsTotal = -1;
  stats.audioFreezeMsTotal = 12.5;
  stats.mediaRemoteIP = "127.0.0.1";
  stats.mediaRemotePort = 0;
  stats.mediaTransport = "tcp";
  stats.videoCodec = "H264";
  stats.audioCodec = "AAC";
  stats.videoDecoder = "x264";
  Sample sample;
  FillLiveQoeSample(stats, sample);
  EXPECT_EQ(sample.fps, 30);
  EXPECT_EQ(sample.width, std::nullopt);
  EXPECT_EQ(sample.height, std::nullopt);
  EXPECT_EQ(sample.videoBitrateKbps, 900);
  EXPECT_EQ(sample.audioBitrateKbps, std::nullopt);
  EXPECT_EQ(sample.rttMs, std::nullopt);
  EXPECT_EQ(sample.lossPct, 0.0);
  EXPECT_EQ(sample.jitterMs, std::nullopt);
  EXPECT_EQ(sample.videoFreezeMsCumulative, std::nullopt);
  EXPECT_EQ(sample.audioFreezeMsCumulative, 12.5);
  EXPECT_EQ(sample.mediaRemoteIp, "127.0.0.1");
  EXPECT_EQ(sample.mediaRemotePort, std::nullopt);
  EXPECT_EQ(sample.mediaTransport, "tcp");
  EXPECT_EQ(sample.videoCodec, "H264");
  EXPECT_EQ(sample.audioCodec, "AAC");
  EXPECT_EQ(sample.decoderName, "x264");

  stats.rttMs = 42;
  stats.jitterMs = 0;
  stats.mediaRemotePort = 1935;
  stats.packetLossRate = -1;
  Sample second;
  FillLiveQoeSample(stats, second);
  EXPECT_EQ(second.rttMs, 42.0);
  EXPECT_EQ(second.jitterMs, 0);
  EXPECT_EQ(second.mediaRemotePort, 1935);
  EXPECT_EQ(second.lossPct, std::nullopt);
}

}  // namespace
}  // namespace orvan::capi
