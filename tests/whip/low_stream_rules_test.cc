// The low stream's size rule and frame pacing, and the audio codec order.
#include "whip/low_stream_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "whip/whip_webrtc_impl.h"

namespace orvan::internal {
namespace {

struct SizeCase {
  int32_t width, height, fixedWidth, fixedHeight;
  int32_t outWidth, outHeight;
};

TEST(LowStreamRules, SizeFollowsTheLongSideRuleUnlessFixed) {
  const SizeCase cases[] = {
      {1920, 1080, 0, 0, 320, 180},  // landscape: the width becomes 320
      {1080, 1920, 0, 0, 180, 320},  // portrait: the height becomes 320
      {300, 200, 0, 0, 300, 200},    // already small: kept
      {320, 240, 0, 0, 320, 240},    // exactly the long side: kept
      {1000, 3, 0, 0, 320, 2},       // never below 2
      {1366, 768, 0, 0, 320, 178},   // rounded down to even
      {1280, 720, 0, 0, 320, 180},   // not a quarter of the main size
      {1920, 1080, 640, 360, 640, 360},
      {1920, 1080, 640, 0, 320, 180},  // one fixed side alone is not a size
  };
  for (const SizeCase& c : cases) {
    const auto [w, h] = LowStreamSize(c.width, c.height, c.fixedWidth, c.fixedHeight);
    EXPECT_EQ(w, c.outWidth) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.outHeight) << c.width << "x" << c.height;
  }
}

struct PacingCase {
  int64_t lastUs, nowUs;
  int32_t fps;
  bool due;
};

TEST(LowStreamRules, PacingTakesFramesUpTo2MsEarly) {
  const PacingCase cases[] = {
      {0, 5, 10, true},                   // the first frame always goes
      {1'000'000, 1'099'000, 10, true},   // 1 ms early
      {1'000'000, 1'098'000, 10, true},   // exactly 2 ms early
      {1'000'000, 1'097'999, 10, false},  // more than 2 ms early
      {1'000'000, 1'066'000, 15, true},   // 30 fps input keeps every second frame at 15
      {1'000'000, 1'033'000, 15, false},
      {1'000'000, 1'000'001, 0, true},    // no cap: every frame
  };
  for (const PacingCase& c : cases) {
    EXPECT_EQ(LowStreamFrameDue(c.lastUs, c.nowUs, c.fps), c.due)
        << "last=" << c.lastUs << " now=" << c.nowUs << " fps=" << c.fps;
  }
}

webrtc::RtpCodecCapability Codec(const std::string& name, int clockRate) {
  webrtc::RtpCodecCapability codec;
  codec.kind = cricket::MEDIA_TYPE_AUDIO;
  codec.name = name;
  codec.clock_rate = clockRate;
  return codec;
}

std::vector<std::string> Names(const PreferredCodecOrder& order) {
  std::vector<std::string> names;
  for (const auto& codec : order.codecs) names.push_back(codec.name);
  return names;
}

TEST(PreferredAudioCodec, WantedCodecsMoveToTheFrontKeepingTheirOrder) {
  const std::vector<webrtc::RtpCodecCapability> caps = {Codec("opus", 48000), Codec("G722", 8000),
                                                         Codec("MPEG4-GENERIC", 44100), Codec("PCMU", 8000),
                                                         Codec("mp4a-latm", 48000)};
  struct Case {
    std::string wanted;
    std::vector<std::string> order;
    size_t preferred;
  };
  const Case cases[] = {
      {"g722", {"G722", "opus", "MPEG4-GENERIC", "PCMU", "mp4a-latm"}, 1},
      {"aac", {"MPEG4-GENERIC", "mp4a-latm", "opus", "G722", "PCMU"}, 2},
      {"opus", {"opus", "G722", "MPEG4-GENERIC", "PCMU", "mp4a-latm"}, 1},
      {"isac", {"opus", "G722", "MPEG4-GENERIC", "PCMU", "mp4a-latm"}, 0},
  };
  for (const Case& c : cases) {
    const PreferredCodecOrder order = PreferCodec(caps, c.wanted);
    EXPECT_EQ(Names(order), c.order) << c.wanted;
    EXPECT_EQ(order.preferred, c.preferred) << c.wanted;
  }
}

}  // namespace
}  // namespace orvan::internal
