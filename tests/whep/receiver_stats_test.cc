// The live pull's receive rates when libwebrtc's counters start over (a new
// peer connection after a reconnect, a restarted stream): no rate the player
// hands to callers and telemetry is ever negative, and the next whole
// interval measures the new counters.
#include "whep/receiver_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"

namespace orvan::internal {
namespace {

struct Counters {
  uint64_t videoBytes = 0;
  uint64_t audioBytes = 0;
  uint32_t framesDecoded = 0;
};

// One stream in slot 0: video on mid 0, audio on mid 1.
rtc::scoped_refptr<webrtc::RTCStatsReport> Report(int64_t nowMs, const Counters& c) {
  rtc::scoped_refptr<webrtc::RTCStatsReport> report = webrtc::RTCStatsReport::Create(nowMs * 1000);
  auto video = std::make_unique<webrtc::RTCInboundRTPStreamStats>("video", nowMs * 1000);
  video->kind = "video";
  video->mid = "0";
  video->bytes_received = c.videoBytes;
  video->frames_decoded = c.framesDecoded;
  report->AddStats(std::move(video));
  auto audio = std::make_unique<webrtc::RTCInboundRTPStreamStats>("audio", nowMs * 1000);
  audio->kind = "audio";
  audio->mid = "1";
  audio->bytes_received = c.audioBytes;
  report->AddStats(std::move(audio));
  return report;
}

TEST(ReceiverStatsTest, CountersThatStartOverGiveNoNegativeRates) {
  struct Step {
    const char* what;
    int64_t ms;
    Counters counters;
    bool newConnection;
    int32_t videoKbps;  // -1: any rate that is not negative
    int32_t audioKbps;
    int32_t fps;
  };
  const std::vector<Step> steps = {
      {"first report", 1000, {0, 0, 0}, false, -1, -1, -1},
      {"2000 kbit/s at 30 fps", 2000, {250000, 16000, 30}, false, 2000, 128, 30},
      {"a new connection counts from zero", 3000, {5000, 400, 2}, true, -1, -1, -1},
      {"1000 kbit/s on the new one", 4000, {130000, 8400, 32}, false, 1000, 64, 30},
      {"a restart without a new connection", 5000, {1000, 100, 1}, false, -1, -1, -1},
      {"measured again", 6000, {251000, 16100, 31}, false, 2000, 128, 30},
  };
  ReceiverStats stats;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.newConnection) stats.resetForNewConnection();
    stats.apply(*Report(step.ms, step.counters), step.ms, -1);
    const StreamingStats stream = stats.stream();
    const std::vector<StreamingStats> slots = stats.slots(1);
    ASSERT_EQ(slots.size(), 1u);
    for (const StreamingStats& s : {stream, slots[0]}) {
      EXPECT_GE(s.videoBitrateKbps, 0);
      EXPECT_GE(s.audioBitrateKbps, 0);
      EXPECT_GE(s.fps, 0);
      if (step.videoKbps >= 0) EXPECT_EQ(s.videoBitrateKbps, step.videoKbps);
      if (step.audioKbps >= 0) EXPECT_EQ(s.audioBitrateKbps, step.audioKbps);
      if (step.fps >= 0) EXPECT_EQ(s.fps, step.fps);
    }
    EXPECT_GE(stream.totalBitrateBps, 0);
  }
}

}  // namespace
}  // namespace orvan::internal
