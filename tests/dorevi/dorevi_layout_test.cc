// Multi-channel microphones: a channel array steers its later channels by
// the first one's noise, and a 16 kHz stereo pair in its starting noise mode
// cleans the right channel with what the left one hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "dorevi/uplink_leaf.h"
#include "orvan/dorevi/aec_uplink.h"

namespace {

using Uplink = std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>;
constexpr int kChunk = 160;  // 10 ms at 16 kHz

aec_uplink_config Config16k(int capture_channels) {
  aec_uplink_config c;
  EXPECT_EQ(aec_uplink_default_config(&c), AEC_OK);
  c.capture_channels = capture_channels;
  c.agc_enabled = 0;
  return c;
}

Uplink Make(const aec_uplink_config& c) {
  aec_uplink* raw = nullptr;
  EXPECT_EQ(aec_uplink_create(&c, &raw), AEC_OK);
  return Uplink(raw, aec_uplink_destroy);
}

double Db(double energy_a, double energy_b) { return 10 * std::log10((energy_a + 1) / (energy_b + 1)); }

// Runs `chunks` chunks of an interleaved microphone made by `mic(chunk,
// frame, channel)` and a reference made by `far(chunk, frame)`; returns the
// output energy per channel over the last `measured` chunks.
template <typename Mic, typename Far>
std::vector<double> RunChannels(aec_uplink* u, int channels, int chunks, int measured, Mic mic, Far far) {
  std::vector<int16_t> in(static_cast<size_t>(kChunk * channels)), out(in.size()), render(kChunk);
  std::vector<double> energy(static_cast<size_t>(channels), 0.0);
  for (int n = 0; n < chunks; ++n) {
    for (int i = 0; i < kChunk; ++i) {
      render[static_cast<size_t>(i)] = far(n, i);
      for (int c = 0; c < channels; ++c) in[static_cast<size_t>(i * channels + c)] = mic(n, i, c);
    }
    EXPECT_EQ(aec_uplink_process_render_audio(u, 0, render.data(), kChunk), AEC_OK);
    EXPECT_EQ(aec_uplink_process_capture_audio(u, in.data(), out.data(), kChunk, 0), AEC_OK);
    if (n < chunks - measured) continue;
    for (int i = 0; i < kChunk; ++i) {
      for (int c = 0; c < channels; ++c) {
        const double v = out[static_cast<size_t>(i * channels + c)];
        energy[static_cast<size_t>(c)] += v * v;
      }
    }
  }
  return energy;
}

// Steady white noise, the same sequence for every call with the same seed.
struct Noise {
  explicit Noise(unsigned seed, double amplitude) : rng(seed), dist(0.0, amplitude) {}
  int16_t next() { return static_cast<int16_t>(std::lround(std::clamp(dist(rng), -32768.0, 32767.0))); }
  std::mt19937 rng;
  std::normal_distribution<double> dist;
};

// Bursts of 200 ms every 300 ms, as syllables come: `on` tells whether
// chunk n falls in one.
bool Syllable(int n) { return n % 30 < 20; }

// The right channel of a 16 kHz pair is cleaned against the left channel's
// references until a noise mode is set: its suppressor learns the noise the
// left microphone hears. A quieter floor on the left lets the right
// channel's own noise through; a louder one presses the right channel's
// talker down. With a mode set, each channel is cleaned as a microphone of
// its own.
TEST(UplinkLayoutTest, StereoPairAt16kHzCleansTheRightChannelAgainstTheLeftOnesReferences) {
  struct Case {
    const char* name;
    double left_floor;
    bool talker_right;
    double min_db, max_db;  // right channel out of the pair against a mono leaf
  };
  const std::vector<Case> cases = {
      {"noise on the right passes over a quieter left floor", 100, false, 6, 100},
      {"a talker on the right is pressed down by a louder left floor", 6400, true, -100, -6},
  };
  for (const Case& k : cases) {
    Uplink pair = Make(Config16k(2));
    Uplink mono = Make(Config16k(1));
    Noise left(1, k.left_floor), right(2, 800), right_again(2, 800), talker(5, 6000), talker_again(5, 6000);
    // Broadband bursts over steady noise on the right, steady noise alone on
    // the left.
    const auto channel = [&](bool with_talker, Noise& floor, Noise& voice, int n) -> int16_t {
      const int v = floor.next() + (with_talker && Syllable(n) ? voice.next() : 0);
      return static_cast<int16_t>(std::clamp(v, -32768, 32767));
    };
    const auto silent = [](int, int) -> int16_t { return 0; };
    const auto pair_out = RunChannels(
        pair.get(), 2, 400, 150,
        [&](int n, int, int c) {
          return c == 0 ? left.next() : channel(k.talker_right, right, talker, n);
        },
        silent);
    const auto mono_out = RunChannels(
        mono.get(), 1, 400, 150, [&](int n, int, int) { return channel(k.talker_right, right_again, talker_again, n); },
        silent);
    const double db = Db(pair_out[1], mono_out[0]);
    std::printf("%s: %.1f dB\n", k.name, db);
    EXPECT_GT(db, k.min_db) << k.name;
    EXPECT_LT(db, k.max_db) << k.name;
  }

  // A mode of 0 or more: the right channel is its own microphone again.
  Uplink pair = Make(Config16k(2));
  Uplink mono = Make(Config16k(1));
  ASSERT_EQ(aec_uplink_set_ans_mode(pair.get(), 1), AEC_OK);
  ASSERT_EQ(aec_uplink_set_ans_mode(mono.get(), 1), AEC_OK);
  Noise left(1, 8000), right(2, 800), right_again(2, 800);
  std::vector<int16_t> in(2 * kChunk), out(in.size()), mono_in(kChunk), mono_out(kChunk), silent(kChunk, 0);
  for (int n = 0; n < 200; ++n) {
    for (int i = 0; i < kChunk; ++i) {
      in[static_cast<size_t>(2 * i)] = left.next();
      in[static_cast<size_t>(2 * i + 1)] = right.next();
      mono_in[static_cast<size_t>(i)] = right_again.next();
    }
    ASSERT_EQ(aec_uplink_process_render_audio(pair.get(), 0, silent.data(), kChunk), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(pair.get(), in.data(), out.data(), kChunk, 0), AEC_OK);
    ASSERT_EQ(aec_uplink_process_render_audio(mono.get(), 0, silent.data(), kChunk), AEC_OK);
    ASSERT_EQ(aec_uplink_process_capture_audio(mono.get(), mono_in.data(), mono_out.data(), kChunk, 0), AEC_OK);
    for (int i = 0; i < kChunk; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(2 * i + 1)], mono_out[static_cast<size_t>(i)]) << n << ":" << i;
    }
  }
}

// The later channels of an array refill what their echo suppression takes
// with the first channel's noise estimate, and an array's noise statistics
// learn from silence: noise heard by channel 0 alone (before and while the
// far end talks) leaves the floor under channel 1's suppressed echo (and
// under channel 2's) where it is without it.
TEST(UplinkLayoutTest, ArrayChildrenNoiseFloorIgnoresTheFirstChannelsNoise) {
  // The far end talks 30 s: the filter's residual on a delayed echo has to
  // fall below the noise the fill brings (at 3 s it is still louder).
  constexpr int kQuiet = 300, kTalk = 3000;
  constexpr int kEchoDelay = 2 * kChunk;  // 20 ms, loudspeaker to microphones
  std::vector<double> with_noise, without_noise;
  for (double noise_level : {600.0, 0.0}) {
    aec_uplink_config c = Config16k(3);
    c.ans_enabled = 0;
    Uplink u = Make(c);
    Noise noise(3, noise_level), far(4, 6000);
    std::vector<int16_t> played;  // every far-end sample so far
    const auto far_at = [&](int n, int i) -> int16_t {
      if (played.size() <= static_cast<size_t>(n * kChunk + i)) {
        for (int k = 0; k < kChunk; ++k) played.push_back(n >= kQuiet ? far.next() : 0);
      }
      return played[static_cast<size_t>(n * kChunk + i)];
    };
    const auto mic = [&](int n, int i, int ch) -> int16_t {
      if (ch == 0) return noise.next();
      // The other channels hear only the far end, quieter and kEchoDelay
      // late, as sound reaches a microphone after it is played: an echo with
      // no delay would run ahead of the far end the filter reads.
      const int at = n * kChunk + i - kEchoDelay;
      return at >= 0 ? static_cast<int16_t>(played[static_cast<size_t>(at)] / 2) : 0;
    };
    const auto e = RunChannels(u.get(), 3, kQuiet + kTalk, 100, mic, far_at);
    (noise_level > 0 ? with_noise : without_noise) = e;
  }
  for (int ch : {1, 2}) {
    EXPECT_NEAR(Db(with_noise[static_cast<size_t>(ch)], without_noise[static_cast<size_t>(ch)]), 0.0, 0.5) << ch;
  }
}

// The first channel of an array learns its noise once every channel has
// run, with the far-end activity of any of them: a held chunk learns as an
// immediate one when no channel hears the far end, and learns nothing new
// while one does.
TEST(UplinkLayoutTest, DeferredNoiseStatisticsLearnWithTheFarEndActivityTheyAreGiven) {
  using orvan::dorevi::AuxNoiseStatistics;
  using orvan::dorevi::UplinkLeaf;
  const aec_uplink_config c = Config16k(1);
  int result = -1;
  UplinkLeaf immediate(c, &result);
  ASSERT_EQ(result, AEC_OK);
  UplinkLeaf quiet_far(c, &result), busy_far(c, &result);
  quiet_far.deferNoiseStatistics(true);
  busy_far.deferNoiseStatistics(true);
  // Faint noise, then louder (both under the talker detector's threshold,
  // which would hold the statistics too): the held ones keep the faint floor.
  Noise quiet(6, 2), loud(7, 9);
  std::vector<int16_t> in(kChunk), out(kChunk);
  constexpr int kBins = AuxNoiseStatistics::kHandOverBins;
  float a[kBins], b[kBins], held[kBins], before[kBins];
  const auto sum = [](const float* x) {
    double s = 0;
    for (int k = 0; k < kBins; ++k) s += x[k];
    return s;
  };
  for (int n = 0; n < 600; ++n) {
    const bool later = n >= 300;
    for (auto& v : in) v = later ? loud.next() : quiet.next();
    for (UplinkLeaf* leaf : {&immediate, &quiet_far, &busy_far}) ASSERT_EQ(leaf->processCapture(in.data(), out.data(), kChunk), AEC_OK);
    quiet_far.feedDeferredNoise(false);
    busy_far.feedDeferredNoise(later);
    if (n == 299) busy_far.auxNoise()->noise(before);
  }
  immediate.auxNoise()->noise(a);
  quiet_far.auxNoise()->noise(b);
  busy_far.auxNoise()->noise(held);
  for (int k = 0; k < kBins; ++k) ASSERT_EQ(a[k], b[k]) << k;
  EXPECT_GT(sum(before), 0);
  EXPECT_NEAR(sum(held) / sum(before), 1.0, 0.2);
  EXPECT_GT(sum(a), 3 * sum(held));
}

}  // namespace
