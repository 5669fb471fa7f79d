// How the echo canceller frames what it processes: at 48000/24000 the
// capture and render halved by the two-band bank (the upper half carried
// beside the processed lower one and merged back), and the residual
// suppressor's window, hop and front end with the far end it reads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "dorevi/echo_canceller.h"
#include "dorevi/residual_echo_suppressor.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Amplitude of the component at hz in x (a whole number of periods is not
// needed: the span is long).
double ToneAmplitude(const std::vector<int16_t>& x, size_t from, double hz, int rate) {
  std::complex<double> sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * std::polar(1.0, -2 * kPi * hz * i / rate);
  return 2 * std::abs(sum) / static_cast<double>(x.size() - from);
}

// A near-end tone alone (silent far end) through a 48000/24000 canceller:
// the lower half is processed at 24 kHz, the upper half waits as long as
// the suppressor holds the lower one and takes its gain for the top quarter
// of the lower band (near 1 for a talker alone), and the bank merges them.
// So a tone keeps its level within a dB, and no copy of it appears
// mirrored about 12 kHz (what holding each 24 kHz sample for two frames
// made: a 5 kHz tone's image at 19 kHz, a 15 kHz tone's alias at 9 kHz).
TEST(CancellerAt48k, HalvesTheBandAndMergesItWithoutImages) {
  struct Case {
    double tone, mirrored;
  } cases[] = {{5000, 19000}, {15000, 9000}, {1000, 23000}};
  aec_uplink_config config;
  aec_uplink_default_config(&config);
  config.sample_rate_hz = 48000;
  config.processing_rate_hz = 24000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tone << " Hz");
    EchoCanceller aec(config, 24000);
    ASSERT_TRUE(aec.ok());
    const size_t frames = 48000 * 2;
    std::vector<int16_t> in(frames), out(frames), silent(480, 0);
    for (size_t i = 0; i < frames; ++i) in[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * kPi * c.tone * i / 48000)));
    for (size_t at = 0; at < frames; at += 480) {
      ASSERT_EQ(aec.feedRenderFrames(0, silent.data(), 480), AEC_OK);
      ASSERT_EQ(aec.processFrames(&in[at], &out[at], 480), AEC_OK);
    }
    const size_t from = frames / 2;
    const double level = ToneAmplitude(out, from, c.tone, 48000) / 8000;
    const double mirrored = ToneAmplitude(out, from, c.mirrored, 48000) / 8000;
    std::printf("%.0f Hz: %.2f dB, at %.0f Hz %.1f dB\n", c.tone, 20 * std::log10(level), c.mirrored,
                20 * std::log10(mirrored + 1e-12));
    EXPECT_NEAR(20 * std::log10(level), 0.0, 1.0);
    EXPECT_LT(20 * std::log10(mirrored + 1e-12), -40.0);
  }
}

TEST(CancellerAt48k, RefusesTwoCaptureChannelsAndPartChunksOfRender) {
  aec_uplink_config config;
  aec_uplink_default_config(&config);
  config.sample_rate_hz = 48000;
  config.processing_rate_hz = 24000;
  config.capture_channels = 2;
  EchoCanceller aec(config, 24000);
  ASSERT_TRUE(aec.ok());
  std::vector<int16_t> in(960), out(960);
  EXPECT_EQ(aec.processFrames(in.data(), out.data(), 480), AEC_ERR_CHANNELS);
  EXPECT_EQ(aec.feedRenderFrames(0, in.data(), 240), AEC_ERR_ARGUMENT);
  EXPECT_EQ(aec.feedRenderFrames(0, in.data(), 480), AEC_OK);
}

aec_uplink_config Config(int rate) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = c.processing_rate_hz = rate;
  if (rate == 24000) c.sample_rate_hz = 48000;
  c.fixed_delay_ms = 40;
  return c;
}

// The suppressor's fields of a configuration at a processing rate.
struct Shaping {
  int rate, window, hop, scenario, filter_mode, nlp_mode;
};

aec_uplink_config Config(const Shaping& s) {
  aec_uplink_config config = Config(s.rate);
  config.nlp_window = s.window;
  config.nlp_hop = s.hop;
  config.scenario = s.scenario;
  config.filter_mode = s.filter_mode;
  if (s.filter_mode == 1) config.filter_length = 256;
  config.nlp_mode = s.nlp_mode;
  return config;
}

// The suppressor's window W, hop H and front end per configuration: W from
// nlp_window or the rate, 512 at least for scenarios above 1; H from nlp_hop,
// else W / 2, else at 16 kHz the block; 1024 and 64 for the subband filter
// and the neural modes (with or without weights). The front end follows:
// subband for the subband filter, the STFT for nlp_mode 2 or a hop other
// than the block, else one window per block.
TEST(SuppressorShape, FollowsTheModeTable) {
  using F = SuppressorFrontEnd;
  struct Case {
    const char* name;
    Shaping shaping;
    int w, h;
    F front_end;
  } cases[] = {
      {"16 kHz defaults", {16000, 0, 0, 0, 0, 0}, 128, 64, F::kBlock},
      {"16 kHz hop 32", {16000, 0, 32, 0, 0, 0}, 128, 32, F::kStft},
      {"16 kHz window 256", {16000, 256, 0, 0, 0, 0}, 256, 64, F::kBlock},
      {"16 kHz scenario 3", {16000, 0, 0, 3, 0, 0}, 512, 64, F::kBlock},
      {"24 kHz defaults", {24000, 0, 0, 0, 0, 0}, 256, 128, F::kStft},
      {"32 kHz defaults", {32000, 0, 0, 0, 0, 0}, 256, 128, F::kBlock},
      {"32 kHz hop 64", {32000, 0, 64, 0, 0, 0}, 256, 64, F::kStft},
      {"48 kHz defaults", {48000, 0, 0, 0, 0, 0}, 512, 256, F::kStft},
      {"48 kHz window 1024", {48000, 1024, 0, 0, 0, 0}, 1024, 512, F::kStft},
      {"subband filter", {16000, 0, 0, 0, 1, 0}, 1024, 64, F::kSubband},
      {"nlp_mode 1", {16000, 256, 32, 0, 0, 1}, 1024, 64, F::kBlock},
      {"nlp_mode 2", {16000, 0, 0, 0, 0, 2}, 1024, 64, F::kStft},
      {"nlp_mode 2 at 48 kHz", {48000, 0, 0, 0, 0, 2}, 1024, 64, F::kStft},
  };
  for (const Case& c : cases) {
    const aec_uplink_config config = Config(c.shaping);
    const int rate = c.shaping.rate;
    EchoCanceller aec(config, rate);
    ASSERT_TRUE(aec.ok()) << c.name;
    EXPECT_EQ(aec.suppressor().window(), c.w) << c.name;
    EXPECT_EQ(aec.suppressor().hop(), c.shaping.filter_mode == 1 ? rate / 250 : c.h) << c.name;
    EXPECT_EQ(aec.suppressor().frontEnd(), c.front_end) << c.name;
    const SuppressorShape shape = aec_nlp_default_window(config, rate, rate / 250);
    EXPECT_EQ(shape.hop, c.h) << c.name;
  }
  // A window shorter than the block cannot give a block of output.
  aec_uplink_config config = Config(48000);
  config.nlp_window = 128;
  EXPECT_FALSE(EchoCanceller(config, 48000).ok());
}

// A talker alone (silent far end) passes every front end at its level,
// delayed by the canceller's latency: whatever hop frames it, the output is
// the input latency() samples later.
TEST(SuppressorShape, ATalkerPassesEveryFrontEndDelayedByTheLatency) {
  struct Case {
    const char* name;
    Shaping shaping;
  } cases[] = {
      {"block", {16000, 0, 0, 0, 0, 0}},          {"hop 32", {16000, 0, 32, 0, 0, 0}},
      {"hop 96 of 256", {16000, 256, 96, 0, 0, 0}}, {"subband filter", {16000, 0, 0, 0, 1, 0}},
      {"nlp_mode 2", {16000, 0, 0, 0, 0, 2}},     {"48 kHz, hop 256", {48000, 0, 0, 0, 0, 0}},
      {"24 kHz, hop 128", {24000, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rate = c.shaping.rate;
    const aec_uplink_config config = Config(c.shaping);
    EchoCanceller aec(config, rate);
    ASSERT_TRUE(aec.ok());
    const size_t chunk = static_cast<size_t>(rate) / 100, n = static_cast<size_t>(rate) * 3;
    std::vector<float> talker(n, 0.0f), out(n), silent(chunk, 0.0f);
    // Harmonics of 200 Hz from 1 kHz up: below it the dc filter, whose
    // corner rises with the rate, would turn the phase.
    for (int k = 5; 200 * k <= 7000; ++k) {
      const double w = 2 * kPi * 200 * k / rate;
      for (size_t i = 0; i < n; ++i) talker[i] += static_cast<float>(4000.0 / k * std::sin(w * i + k));
    }
    for (size_t at = 0; at + chunk <= n; at += chunk) {
      aec.feedRender(silent.data());
      ASSERT_EQ(aec.processCapture(&talker[at], &out[at]), AEC_OK);
    }
    const size_t lag = static_cast<size_t>(aec.latency());
    double cross = 0, in_energy = 0, out_energy = 0;
    for (size_t i = n / 2; i < n; ++i) {
      cross += static_cast<double>(out[i]) * talker[i - lag];
      in_energy += static_cast<double>(talker[i - lag]) * talker[i - lag];
      out_energy += static_cast<double>(out[i]) * out[i];
    }
    const double correlation = cross / std::sqrt(in_energy * out_energy);
    const double db = 10 * std::log10(out_energy / in_energy);
    std::printf("%s: latency %zu, correlation %.3f, level %.2f dB\n", c.name, lag, correlation, db);
    EXPECT_GT(correlation, 0.95);
    EXPECT_NEAR(db, 0.0, 1.0);
  }
}

// The suppressor's far end is the far-end buffer's, taken where the linear
// filter's echo path peaks: an echo 24 ms behind the fixed delay (six
// blocks into the filter) is coherent with the far spectrum the suppressor
// reads, at a rate (32 kHz, one window per block) where the far end of the
// aligned block alone would say nothing of it.
TEST(SuppressorShape, ReadsTheFarEndWhereTheFilterPeaks) {
  aec_uplink_config config = Config(32000);
  config.fixed_delay_ms = 20;
  EchoCanceller aec(config, 32000);
  ASSERT_TRUE(aec.ok());
  ASSERT_EQ(aec.suppressor().frontEnd(), SuppressorFrontEnd::kBlock);
  const size_t chunk = 320, n = 32000 * 4, echo_delay = 32 * 44;  // 44 ms
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0, 3000);
  std::vector<float> far(n), capture(n, 0.0f), out(chunk);
  for (float& v : far) v = gauss(random);
  for (size_t i = echo_delay; i < n; ++i) capture[i] = 0.5f * far[i - echo_delay];
  double xd = 0;
  int counted = 0;
  for (size_t at = 0; at + chunk <= n; at += chunk) {
    aec.feedRender(&far[at]);
    ASSERT_EQ(aec.processCapture(&capture[at], out.data()), AEC_OK);
    if (at >= n / 2) {
      xd += aec.suppressor().xdAverage();
      ++counted;
    }
  }
  std::printf("1 - mean far coherence: %.3f\n", xd / counted);
  EXPECT_LT(xd / counted, 0.7);
}

}  // namespace
}  // namespace orvan::dorevi
