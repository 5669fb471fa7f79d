// The background-noise statistics under the echo canceller's linear output
// and the comfort noise they give its residual suppressor: framing every
// 256 samples, freezing on the far end (held) and on a likely talker, the
// level of the hand-over, and the echo canceller's comfort noise it feeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

#include "dorevi/aux_noise_statistics.h"
#include "dorevi/echo_canceller.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr int kChunk = AuxNoiseStatistics::kChunk;

// White noise of about `rms` (uniform), reproducible.
class Noise {
 public:
  explicit Noise(uint32_t seed) : seed_(seed) {}
  float next(float rms) {
    seed_ = seed_ * 1664525u + 1013904223u;
    return rms * 1.7320508f * (static_cast<float>(seed_ >> 8) / 8388608.0f - 1.0f);
  }
  std::vector<float> chunk(float rms, int n = kChunk) {
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = next(rms);
    return x;
  }

 private:
  uint32_t seed_;
};

TEST(AuxNoiseStatisticsTest, FramesEvery256SamplesAndStartsSilent) {
  AuxNoiseStatistics stats;
  float out[AuxNoiseStatistics::kHandOverBins];
  for (float& v : out) v = -1;
  EXPECT_EQ(stats.noise(out), 0.0f);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  // Queue after each call and whether a frame ran: five frames per eight
  // chunks, the first on the second call.
  struct Step {
    int queued;
    int block;
  };
  const Step steps[] = {{160, -1}, {64, 0}, {224, 0}, {128, 1}, {32, 2}, {192, 2}, {96, 3}, {0, 4}, {160, 4}};
  Noise noise(1);
  for (const Step& s : steps) {
    stats.process(noise.chunk(300).data(), false, 0.0f);
    EXPECT_EQ(stats.queued(), s.queued);
    EXPECT_EQ(stats.estimator().blockIndex(), s.block);
  }
  stats.process(nullptr, false, 0.0f);  // ignored
  EXPECT_EQ(stats.queued(), 160);
}

// The hand-over's level follows the noise: white noise of power s^2 per
// sample gives band powers near s^2 / 12.8, the scale the residual
// suppressor's comfort noise assumes.
TEST(AuxNoiseStatisticsTest, HandsOverTheLevelOfSteadyNoise) {
  for (float rms : {30.0f, 300.0f, 3000.0f}) {
    SCOPED_TRACE(rms);
    AuxNoiseStatistics stats;
    Noise noise(7);
    for (int c = 0; c < 800; ++c) stats.process(noise.chunk(rms).data(), false, 0.0f);
    float out[AuxNoiseStatistics::kHandOverBins];
    stats.noise(out);
    double band_power = 0;
    for (int k = 4; k < 60; ++k) band_power += (out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1]) / 4;
    band_power /= 56;
    const double db = 10 * std::log10(band_power * 12.8 / (rms * rms));
    EXPECT_GT(db, -6.0);
    EXPECT_LT(db, 2.0);
  }
}

// The estimate stands still while the far end talks, and for 50 frames
// (0.8 s) after the last chunk that said so; likewise while the talker is
// likely (above 0.55), not at 0.55.
TEST(AuxNoiseStatisticsTest, FreezesOnTheFarEndWithAHoldAndOnALikelyTalker) {
  auto learnt = [] {
    auto s = std::make_unique<AuxNoiseStatistics>();
    Noise noise(3);
    for (int c = 0; c < 400; ++c) s->process(noise.chunk(300).data(), false, 0.0f);
    return s;
  };
  {
    auto s = learnt();
    Noise louder(5);
    // The far end talks in one call that runs a frame (the queue then
    // reaches 256), and never again.
    while (s->queued() + kChunk < 256) s->process(louder.chunk(300).data(), false, 0.0f);
    const int before = s->estimator().blockIndex();
    s->process(louder.chunk(300).data(), true, 0.0f);
    ASSERT_EQ(s->estimator().blockIndex(), before + 1);
    const int far_frame = s->estimator().blockIndex();
    const std::vector<float> frozen = s->estimator().noise();
    // Much louder noise from now on, the far end silent.
    while (s->estimator().blockIndex() < far_frame + 48) {
      s->process(louder.chunk(3000).data(), false, 0.0f);
      ASSERT_EQ(s->estimator().noise(), frozen) << s->estimator().blockIndex() - far_frame;
    }
    for (int c = 0; c < 16; ++c) s->process(louder.chunk(3000).data(), false, 0.0f);
    EXPECT_NE(s->estimator().noise(), frozen);
  }
  struct Case {
    float voice;
    bool moves;
  };
  for (const Case& c : {Case{0.56f, false}, Case{0.55f, true}}) {
    SCOPED_TRACE(c.voice);
    auto s = learnt();
    const std::vector<float> before = s->estimator().noise();
    Noise louder(9);
    for (int k = 0; k < 16; ++k) s->process(louder.chunk(3000).data(), false, c.voice);
    EXPECT_EQ(s->estimator().noise() != before, c.moves);
  }
}

// The echo canceller's comfort noise: while its start-up mute holds an
// active far end down, what comes out is the noise the hand-over describes,
// learnt only while the talker is silent: four times the band power gives
// 6 dB more, no floor or a talking talker gives none.
TEST(AuxNoiseStatisticsTest, TheEchoCancellersComfortNoiseFollowsTheHandOver) {
  auto output_db = [](float value, float voice) {
    aec_uplink_config c;
    aec_uplink_default_config(&c);
    c.delay_hold = 8000;  // the mute lasts
    c.nlp_level = 4;      // the level whose start-up mute follows the far end alone
    EchoCanceller aec(c, 16000);
    EXPECT_TRUE(aec.ok());
    std::vector<float> spectrum(AuxNoiseStatistics::kHandOverBins, value);
    Noise far(21), near(23);
    std::vector<float> out(kChunk);
    double power = 0;
    for (int chunk = 0; chunk < 400; ++chunk) {
      aec.setCaptureNoiseEstimate(spectrum.data());
      aec.setVoiceProbability(voice);
      aec.feedRender(far.chunk(5000).data());
      aec.processCapture(near.chunk(10).data(), out.data());
      if (chunk < 300) continue;
      for (float v : out) power += static_cast<double>(v) * v;
    }
    return 10 * std::log10(power / (100.0 * kChunk) + 1e-12);
  };
  const double quiet = output_db(0, 0), floor = output_db(100, 0), louder = output_db(200, 0);
  const double talking = output_db(200, 1);
  std::printf("muted: %.1f dB; comfort noise %.1f dB, %.1f dB with four times the power; %.1f dB while talking\n",
              quiet, floor, louder, talking);
  EXPECT_NEAR(louder - floor, 6.0, 1.0);
  EXPECT_GT(floor, quiet + 20);
  EXPECT_NEAR(talking, quiet, 1.0);
}

}  // namespace
}  // namespace orvan::dorevi
