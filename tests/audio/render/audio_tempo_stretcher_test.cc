// The tempo stretcher: duration follows the rate, the pitch does not move,
// and blocks carry the media time of their first frame.
#include "streaming/audio_render/audio_tempo_stretcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/tone_signals.h"

namespace orvan::internal {
namespace {

constexpr int kRate = 48000;
constexpr int64_t kSecondNs = 1'000'000'000;

// Feeds `seconds` of a stereo tone in 10 ms blocks and drains; returns the
// left channel of everything produced.
std::vector<double> Stretch(AudioTempoStretcher& stretcher, double hz, double seconds) {
  std::vector<int16_t> all;
  std::vector<AudioTempoStretcher::Block> blocks;
  const int chunks = static_cast<int>(seconds * 100);
  for (int i = 0; i < chunks; ++i) {
    const auto pcm = test::Sine(hz, 0.5, kRate, 480, 2, static_cast<int64_t>(i) * 480);
    stretcher.process(pcm.data(), 480, 2, kRate, kSecondNs + i * 10'000'000LL, blocks);
    for (const auto& b : blocks) all.insert(all.end(), b.samples.begin(), b.samples.end());
  }
  stretcher.drain(blocks);
  for (const auto& b : blocks) all.insert(all.end(), b.samples.begin(), b.samples.end());
  return test::Channel(all, 2);
}

TEST(AudioTempoStretcher, TempoChangesDurationButNotPitch) {
  for (double rate : {0.5, 0.75, 1.5, 2.0}) {
    SCOPED_TRACE(rate);
    AudioTempoStretcher stretcher;
    stretcher.setRate(rate);
    const double seconds = 2.0;
    const std::vector<double> out = Stretch(stretcher, 1000.0, seconds);
    const double outSeconds = static_cast<double>(out.size()) / kRate;
    EXPECT_NEAR(outSeconds, seconds / rate, 0.05 * seconds / rate);
    // Pitch: measured away from the edges, where the stretcher settles.
    const std::vector<double> middle(out.begin() + out.size() / 4, out.end() - out.size() / 4);
    EXPECT_NEAR(test::ZeroCrossingFrequency(middle, kRate), 1000.0, 10.0);
    const double tone = test::ToneAmplitude(middle, 1000.0);
    EXPECT_GT(tone, 0.3 * 32767.0);
    for (double other : {1000.0 * rate, 1000.0 / rate}) {
      EXPECT_GT(test::Db(tone / (test::ToneAmplitude(middle, other) + 1e-9)), 20.0)
          << other;
    }
  }
}

TEST(AudioTempoStretcher, BlocksAreStampedWithTheMediaTimeTheyCarry) {
  AudioTempoStretcher stretcher;
  stretcher.setRate(1.5);
  std::vector<AudioTempoStretcher::Block> blocks;
  uint64_t produced = 0;
  int stamped = 0;
  for (int i = 0; i < 20; ++i) {
    const auto pcm = test::Sine(440, 0.5, kRate, 4800, 2, static_cast<int64_t>(i) * 4800);
    stretcher.process(pcm.data(), 4800, 2, kRate, kSecondNs + i * 100'000'000LL, blocks);
    for (const auto& b : blocks) {
      const int64_t expected =
          kSecondNs + static_cast<int64_t>(1.5 * static_cast<double>(produced) / kRate * 1e9);
      EXPECT_EQ(b.pts, expected);
      EXPECT_EQ(b.channels, 2);
      EXPECT_EQ(b.sampleRate, kRate);
      produced += b.samples.size() / 2;
      ++stamped;
    }
  }
  EXPECT_GT(stamped, 1);
}

TEST(AudioTempoStretcher, RateOneOrBelowTheMinimumPassesBlocksThrough) {
  for (double rate : {1.0, 0.005}) {
    SCOPED_TRACE(rate);
    AudioTempoStretcher stretcher;
    stretcher.setRate(rate);
    EXPECT_EQ(stretcher.rate(), 1.0);
    const auto pcm = test::Sine(440, 0.5, 44100, 441, 1);
    std::vector<AudioTempoStretcher::Block> blocks;
    stretcher.process(pcm.data(), 441, 1, 44100, 77, blocks);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].samples, pcm);
    EXPECT_EQ(blocks[0].pts, 77);
    stretcher.drain(blocks);
    EXPECT_TRUE(blocks.empty());
    stretcher.process(nullptr, 441, 1, 44100, 77, blocks);
    EXPECT_TRUE(blocks.empty());
  }
}

}  // namespace
}  // namespace orvan::internal
