// The order of a leaf's stages where it shows from outside: the high-pass
// filter works on what the echo canceller gives, after its references and
// noise statistics; the render band banks start from silence with the
// second render chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dorevi/uplink_leaf.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;

aec_uplink_config LeafConfig(int rate, int processing) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = rate;
  c.processing_rate_hz = processing;
  c.aec_enabled = 1;
  c.ans_enabled = 0;
  c.agc_enabled = 0;
  c.hpf_enabled = 0;
  c.preamp_enabled = 0;
  c.gate_threshold = 0;
  c.nlp_mode = 0;
  return c;
}

// A 40 Hz hum (which the high-pass filter takes out and the canceller's own
// dc filter mostly keeps) over faint broadband noise.
std::vector<int16_t> HumAndNoise(size_t n, int rate, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0, 150);
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(4000 * std::sin(2 * kPi * 40 * static_cast<double>(i) / rate) + gauss(random)));
  }
  return x;
}

double Energy(const std::vector<int16_t>& x, size_t from) {
  double e = 0;
  for (size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

struct Rates {
  int rate, processing;
};

// With the canceller at 16 kHz its noise statistics learn from its linear
// output, which the filter has not touched: they come out the same with the
// filter on or off, while the output loses the hum only with it on.
TEST(LeafOrder, HighPassFilterRunsAfterTheCancellerAndItsNoiseStatistics) {
  for (const Rates r : {Rates{16000, 16000}, Rates{32000, 16000}, Rates{48000, 16000}}) {
    SCOPED_TRACE(testing::Message() << r.rate << "/" << r.processing);
    const size_t chunk = static_cast<size_t>(r.rate / 100);
    const std::vector<int16_t> in = HumAndNoise(chunk * 200, r.rate, 5);
    const std::vector<int16_t> silent(chunk, 0);
    std::vector<int16_t> out[2];
    float noise[2][AuxNoiseStatistics::kHandOverBins];
    for (int hpf : {0, 1}) {
      aec_uplink_config c = LeafConfig(r.rate, r.processing);
      c.hpf_enabled = hpf;
      int result = -1;
      UplinkLeaf leaf(c, &result);
      ASSERT_EQ(result, AEC_OK);
      ASSERT_NE(leaf.auxNoise(), nullptr);
      // The talker detector runs on the output; its say is fixed here so
      // that the statistics' speech level cannot follow the filter.
      leaf.overrideVoice(0.5f, 0.5f);
      out[hpf].resize(in.size());
      for (size_t at = 0; at < in.size(); at += chunk) {
        ASSERT_EQ(leaf.processCapture(&in[at], &out[hpf][at], chunk), AEC_OK);
        ASSERT_EQ(leaf.processRender(0, silent.data(), chunk), AEC_OK);
      }
      leaf.auxNoise()->noise(noise[hpf]);
    }
    double total = 0;
    for (int k = 0; k < AuxNoiseStatistics::kHandOverBins; ++k) {
      ASSERT_EQ(noise[0][k], noise[1][k]) << k;
      total += noise[0][k];
    }
    EXPECT_GT(total, 0);
    const size_t from = in.size() / 2;
    EXPECT_LT(Energy(out[1], from), 0.25 * Energy(out[0], from));
  }
}

// Without a canceller the noise suppressor learns from the band as it came
// (at 16 kHz the chunk as given): its noise estimate is the same with the
// high-pass filter on or off.
TEST(LeafOrder, WithoutTheCancellerTheSuppressorLearnsFromTheUnfilteredBand) {
  for (const int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    const size_t chunk = static_cast<size_t>(rate / 100);
    const std::vector<int16_t> in = HumAndNoise(chunk * 150, rate, 9);
    std::vector<float> noise[2];
    std::vector<int16_t> out[2];
    for (int hpf : {0, 1}) {
      aec_uplink_config c = LeafConfig(rate, 16000);
      c.aec_enabled = 0;
      c.ans_enabled = 1;
      c.hpf_enabled = hpf;
      int result = -1;
      UplinkLeaf leaf(c, &result);
      ASSERT_EQ(result, AEC_OK);
      ASSERT_NE(leaf.noiseSuppressor(), nullptr);
      leaf.overrideVoice(0.5f, 0.5f);
      out[hpf].resize(in.size());
      for (size_t at = 0; at < in.size(); at += chunk) {
        ASSERT_EQ(leaf.processCapture(&in[at], &out[hpf][at], chunk), AEC_OK);
      }
      const auto& core = leaf.noiseSuppressor()->core();
      noise[hpf].assign(core.noise(), core.noise() + ClassicNoiseCore::kMaxBins);
    }
    // The suppressor's own smoothing sees its cleaned output, which the
    // filter does change a little; the hum's bins would lose most of their
    // power if the estimate came from the filtered band. At 48 kHz without
    // the filter the suppressor reads the bands as the bank made them, with
    // it rounded to 16 bits, which moves the estimate a little more.
    double total = 0;
    for (float v : noise[0]) total += v;
    ASSERT_GT(total, 0);
    const double relative = rate == 48000 ? 1e-2 : 1e-3;
    for (size_t k = 0; k < noise[0].size(); ++k) {
      EXPECT_NEAR(noise[1][k], noise[0][k], relative * noise[0][k] + 1e-6 * total) << k;
    }
    EXPECT_NE(out[0], out[1]);
  }
}

struct RenderCase {
  int rate;
  bool stereo;
};

// Two leaves whose first render chunks differ (one loud, one silent) and
// whose render and capture agree from then on give the same output sample
// for sample: the banks that split the far end keep nothing of that chunk.
TEST(LeafOrder, RenderBandsStartFromSilenceWithTheSecondChunk) {
  for (const RenderCase rc : {RenderCase{32000, false}, RenderCase{48000, false}, RenderCase{48000, true}}) {
    SCOPED_TRACE(testing::Message() << rc.rate << (rc.stereo ? " stereo" : " mono"));
    aec_uplink_config c = LeafConfig(rc.rate, 16000);
    const int channels = rc.stereo ? 2 : 1;
    c.render_channels = channels;
    c.stereo_render = rc.stereo ? 1 : 0;
    const size_t chunk = static_cast<size_t>(rc.rate / 100);
    const size_t frames = chunk * 150;
    std::mt19937 random(11);
    std::normal_distribution<float> gauss(0, 3000);
    std::vector<int16_t> far(frames * static_cast<size_t>(channels)), mic(frames);
    for (auto& v : far) v = static_cast<int16_t>(std::lround(std::clamp(gauss(random), -32000.0f, 32000.0f)));
    // The echo: the far end's first channel, halved, 20 ms late.
    const size_t delay = chunk * 2;
    for (size_t i = delay; i < frames; ++i) mic[i] = static_cast<int16_t>(far[(i - delay) * static_cast<size_t>(channels)] / 2);
    std::vector<int16_t> first_loud(chunk * static_cast<size_t>(channels)), first_silent(first_loud.size(), 0);
    for (auto& v : first_loud) v = static_cast<int16_t>(std::lround(std::clamp(gauss(random), -32000.0f, 32000.0f)));
    std::vector<int16_t> out[2];
    for (int which : {0, 1}) {
      int result = -1;
      UplinkLeaf leaf(c, &result);
      ASSERT_EQ(result, AEC_OK);
      // Before the first capture: split, but not fed to the canceller.
      ASSERT_EQ(leaf.processRender(0, (which == 0 ? first_loud : first_silent).data(), chunk), AEC_OK);
      out[which].resize(frames);
      for (size_t at = 0; at < frames; at += chunk) {
        ASSERT_EQ(leaf.processCapture(&mic[at], &out[which][at], chunk), AEC_OK);
        ASSERT_EQ(leaf.processRender(0, &far[at * static_cast<size_t>(channels)], chunk), AEC_OK);
      }
    }
    for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[0][i], out[1][i]) << i;
    EXPECT_GT(Energy(out[0], 0), 0);
  }
}

}  // namespace
}  // namespace orvan::dorevi
