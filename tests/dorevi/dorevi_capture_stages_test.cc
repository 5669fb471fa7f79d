// The capture chain's own stages and what a group of leaves shares: the
// fixed-point high-pass filter, the per-sample gate, the pre-amplifier's
// unity band and rounding, the band path's pass-through, a stereo pair's
// one gate and speech level, an array child's noise statistics, the voice
// detector's failure, and the far-end level that freezes the noise
// estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dorevi/uplink_leaf.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;

using Uplink = std::unique_ptr<aec_uplink, aec_uplink* (*)(aec_uplink*)>;

// Every stage off; the tests switch on the ones they look at.
aec_uplink_config StagesOff(int rate, int capture_channels) {
  aec_uplink_config c;
  aec_uplink_default_config(&c);
  c.sample_rate_hz = rate;
  c.processing_rate_hz = 16000;
  c.capture_channels = capture_channels;
  c.aec_enabled = 0;
  c.ans_enabled = 0;
  c.agc_enabled = 0;
  c.hpf_enabled = 0;
  c.preamp_enabled = 0;
  c.gate_threshold = 0;
  c.nlp_mode = 0;
  return c;
}

Uplink Make(const aec_uplink_config& c) {
  aec_uplink* raw = nullptr;
  EXPECT_EQ(aec_uplink_create(&c, &raw), AEC_OK);
  return Uplink(raw, aec_uplink_destroy);
}

// Capture only, 10 ms at a time; `in` holds interleaved frames.
std::vector<int16_t> Capture(aec_uplink* u, const std::vector<int16_t>& in, int rate, int channels) {
  const size_t chunk = static_cast<size_t>(rate / 100) * static_cast<size_t>(channels);
  std::vector<int16_t> out(in.size());
  for (size_t at = 0; at + chunk <= in.size(); at += chunk) {
    EXPECT_EQ(aec_uplink_process_capture_audio(u, &in[at], &out[at], chunk / static_cast<size_t>(channels), 0),
              AEC_OK);
  }
  return out;
}

std::vector<int16_t> Sine(size_t n, double hz, int rate, double amplitude) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate)));
  }
  return x;
}

std::vector<int16_t> Noise(size_t n, double rms, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0, rms);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(std::lround(std::clamp(gauss(random), -32768.0, 32767.0)));
  return x;
}

double Rms(const std::vector<int16_t>& x, size_t from, size_t to, size_t stride = 1, size_t offset = 0) {
  double e = 0;
  size_t n = 0;
  for (size_t i = from * stride + offset; i < to * stride; i += stride, ++n) e += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0;
}

struct ResponseCase {
  double hz, db, tolerance;
};

// The legacy 16 kHz filter: about -12.5 dB at 50 Hz, a small rise of 0.7
// dB at 200 Hz, flat above.
TEST(CaptureStages, HighPassFilterHasTheFixedPointResponse) {
  for (const ResponseCase rc : {ResponseCase{50, -12.5, 0.3}, ResponseCase{200, 0.71, 0.15},
                                ResponseCase{1000, 0.06, 0.1}, ResponseCase{4000, 0.02, 0.1}}) {
    SCOPED_TRACE(rc.hz);
    aec_uplink_config c = StagesOff(16000, 1);
    c.hpf_enabled = 1;
    Uplink u = Make(c);
    const std::vector<int16_t> in = Sine(16000, rc.hz, 16000, 10000);
    const std::vector<int16_t> out = Capture(u.get(), in, 16000, 1);
    const double gain = 20 * std::log10(Rms(out, 8000, 16000) / Rms(in, 8000, 16000));
    EXPECT_NEAR(gain, rc.db, rc.tolerance);
  }
}

// The gate opens per sample with no hold (g = 0.87168556 g + 0.12831444,
// one sample late), holds for 1600 quiet samples and then decays by
// 0.99862766 per sample; a loud sample opens it again at once.
TEST(CaptureStages, GateOpensHoldsAndDecaysPerSample) {
  aec_uplink_config c = StagesOff(16000, 1);
  c.gate_threshold = 1000;
  Uplink u = Make(c);
  constexpr int kLoud = 160, kQuiet = 160 * 30;
  std::vector<int16_t> in(kLoud, 20000);
  in.resize(kLoud + kQuiet, -900);
  const std::vector<int16_t> out = Capture(u.get(), in, 16000, 1);
  for (int i = 0; i < kLoud; ++i) {
    const double expected = 20000 * (1 - std::pow(0.87168556, i));
    ASSERT_NEAR(out[static_cast<size_t>(i)], expected, 1.0) << "attack " << i;
  }
  const int held = out[kLoud];
  EXPECT_GE(held, -900);
  EXPECT_LE(held, -899);
  for (int q = 0; q <= 1600; ++q) ASSERT_EQ(out[static_cast<size_t>(kLoud + q)], held) << "hold " << q;
  for (int q = 1601; q < kQuiet; ++q) {
    const double expected = held * std::pow(0.99862766, q - 1600);
    ASSERT_NEAR(out[static_cast<size_t>(kLoud + q)], expected, 2.0) << "decay " << q;
  }
}

struct PreampCase {
  float gain;
  int16_t in, out;
};

// Gains within 2^-15 of 1 leave the samples alone; others are rounded to
// 16 bits, ties to even, after limiting. At 16 kHz and on the band path's
// pass-through.
TEST(CaptureStages, PreAmplifierKeepsTheUnityBandAndRoundsToSixteenBits) {
  const PreampCase cases[] = {
      {1.00002f, 30000, 30000}, {1.00002f, -32768, -32768}, {0.99997f, 32767, 32767}, {2.0f, 20000, 32767},
      {2.0f, -20000, -32768},   {2.0f, 1234, 2468},          {1.5f, 1, 2},             {1.5f, 3, 4},
      {1.5f, -5, -8},           {0.5f, 5, 2},                {0.5f, 7, 4},
  };
  for (const int rate : {16000, 48000}) {
    for (const PreampCase pc : cases) {
      SCOPED_TRACE(testing::Message() << rate << " gain " << pc.gain << " in " << pc.in);
      aec_uplink_config c = StagesOff(rate, 1);
      c.preamp_enabled = 1;
      c.preamp_gain = pc.gain;
      Uplink u = Make(c);
      const std::vector<int16_t> in(static_cast<size_t>(rate / 100) * 3, pc.in);
      const std::vector<int16_t> out = Capture(u.get(), in, rate, 1);
      for (int16_t v : out) ASSERT_EQ(v, pc.out);
    }
  }
}

struct Layout {
  int rate, channels;
};

// At 32 and 48 kHz with no stage that changes the signal the capture is
// copied, whatever the layout; the pre-amplifier alone still applies.
TEST(CaptureStages, BandPathPassesThroughBitExact) {
  for (const Layout l : {Layout{32000, 1}, Layout{48000, 1}, Layout{32000, 2}, Layout{48000, 2}, Layout{48000, 3}}) {
    SCOPED_TRACE(testing::Message() << l.rate << " x" << l.channels);
    const std::vector<int16_t> in = Noise(static_cast<size_t>(l.rate / 100 * l.channels * 20), 8000, 3);
    Uplink plain = Make(StagesOff(l.rate, l.channels));
    EXPECT_EQ(Capture(plain.get(), in, l.rate, l.channels), in);
    aec_uplink_config c = StagesOff(l.rate, l.channels);
    c.preamp_enabled = 1;
    c.preamp_gain = 2.0f;
    Uplink doubled = Make(c);
    const std::vector<int16_t> out = Capture(doubled.get(), in, l.rate, l.channels);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], std::clamp(2 * in[i], -32768, 32767)) << i;
  }
}

// A stereo pair runs one gate over both channels, left then right: a loud
// left channel keeps it open for a quiet right one.
TEST(CaptureStages, StereoPairSharesOneGate) {
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    aec_uplink_config c = StagesOff(rate, 2);
    c.gate_threshold = 1000;
    Uplink u = Make(c);
    const size_t frames = static_cast<size_t>(rate / 100) * 50;
    const std::vector<int16_t> left = Sine(frames, 1000, rate, 20000), right = Sine(frames, 1000, rate, 500);
    std::vector<int16_t> in(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
      in[2 * i] = left[i];
      in[2 * i + 1] = right[i];
    }
    const std::vector<int16_t> out = Capture(u.get(), in, rate, 2);
    EXPECT_GT(Rms(out, frames / 2, frames, 2, 1), 0.7 * Rms(right, frames / 2, frames));
    EXPECT_GT(Rms(out, frames / 2, frames, 2, 0), 0.7 * Rms(left, frames / 2, frames));
  }
}

aec_uplink_config EchoLeaf(int rate, int capture_channels = 1) {
  aec_uplink_config c = StagesOff(rate, capture_channels);
  c.aec_enabled = 1;
  c.ans_enabled = 1;
  c.filter_length = 48;
  return c;
}

// A stereo pair's suppressors are steered by the left leaf's speech level,
// whatever the right leaf's own: with the left talker speaking the right
// channel's noise estimate stops moving, while the same leaf alone learns.
TEST(CaptureStages, StereoPairSharesTheLeftSpeechLevel) {
  const aec_uplink_config c = EchoLeaf(16000);
  int r0 = -1, r1 = -1, r2 = -1;
  UplinkLeaf left(c, &r0), right(c, &r1), alone(c, &r2);
  ASSERT_EQ(r0, AEC_OK);
  ASSERT_EQ(r1, AEC_OK);
  ASSERT_EQ(r2, AEC_OK);
  left.overrideVoice(0.95f, 0.95f);
  right.overrideVoice(0.0f, 0.0f);
  alone.overrideVoice(0.0f, 0.0f);
  const std::vector<int16_t> noise = Noise(160 * 100, 1500, 5);
  std::vector<int16_t> in(2 * noise.size()), out(in.size()), out_alone(noise.size());
  for (size_t i = 0; i < noise.size(); ++i) {
    in[2 * i] = noise[i];
    in[2 * i + 1] = noise[i];
  }
  const std::vector<int16_t> silent_far(160, 0);
  const auto estimate = [](UplinkLeaf& leaf) {
    const float* n = leaf.noiseSuppressor()->core().noise();
    return std::vector<float>(n, n + ClassicNoiseCore::kMaxBins);
  };
  std::vector<float> early[3];
  for (size_t at = 0, chunk = 0; at < noise.size(); at += 160, ++chunk) {
    ASSERT_EQ(UplinkLeaf::ProcessCapturePair(left, right, &in[2 * at], &out[2 * at], 160), AEC_OK);
    ASSERT_EQ(alone.processCapture(&noise[at], &out_alone[at], 160), AEC_OK);
    ASSERT_EQ(left.processRender(0, silent_far.data(), 160), AEC_OK);
    ASSERT_EQ(right.processRender(0, silent_far.data(), 160), AEC_OK);
    ASSERT_EQ(alone.processRender(0, silent_far.data(), 160), AEC_OK);
    if (chunk == 10) {
      early[0] = estimate(left);
      early[1] = estimate(right);
      early[2] = estimate(alone);
    }
  }
  EXPECT_FLOAT_EQ(left.speechLevel(), 0.99f);
  EXPECT_EQ(estimate(left), early[0]);
  EXPECT_EQ(estimate(right), early[1]);
  EXPECT_NE(estimate(alone), early[2]);
}

// An array child's noise statistics learn from silence, not from its
// canceller's output.
TEST(CaptureStages, ArrayChildNoiseStatisticsLearnFromSilence) {
  double totals[2] = {};
  for (const bool child : {false, true}) {
    int result = -1;
    UplinkLeaf leaf(EchoLeaf(16000), &result);
    ASSERT_EQ(result, AEC_OK);
    leaf.setArrayChild(child);
    leaf.overrideVoice(0.0f, 0.0f);
    const std::vector<int16_t> in = Noise(160 * 100, 2000, 7);
    std::vector<int16_t> out(in.size());
    const std::vector<int16_t> silent_far(160, 0);
    for (size_t at = 0; at < in.size(); at += 160) {
      ASSERT_EQ(leaf.processCapture(&in[at], &out[at], 160), AEC_OK);
      ASSERT_EQ(leaf.processRender(0, silent_far.data(), 160), AEC_OK);
    }
    float noise[AuxNoiseStatistics::kHandOverBins];
    leaf.auxNoise()->noise(noise);
    for (float v : noise) totals[child] += v;
  }
  EXPECT_GT(totals[0], 1000.0);
  EXPECT_LT(totals[1], 1e-3 * totals[0]);
}

// The children of a channel array keep their own references for the
// classic suppressor: zeroed references would stop its analysis and leave
// every channel silent.
TEST(CaptureStages, ArrayChannelsWithTheClassicSuppressorAreNotSilenced) {
  Uplink u = Make(EchoLeaf(16000, 3));
  // Tone bursts of 200 ms over faint noise.
  std::vector<int16_t> mono = Noise(160 * 200, 100, 9);
  for (size_t i = 0; i < mono.size(); ++i) {
    if ((i / 3200) % 2 == 0) mono[i] = static_cast<int16_t>(mono[i] + 5000 * std::sin(2 * kPi * 440 * i / 16000.0));
  }
  std::vector<int16_t> in(3 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i) std::fill_n(&in[3 * i], 3, mono[i]);
  const std::vector<int16_t> out = Capture(u.get(), in, 16000, 3);
  for (size_t ch = 0; ch < 3; ++ch) {
    EXPECT_GT(Rms(out, mono.size() / 2, mono.size(), 3, ch), 0.3 * Rms(mono, mono.size() / 2, mono.size())) << ch;
  }
}

// At 48 kHz without canceller and high-pass filter the suppressor reads the
// bank's float bands; with a gain control it reads its 16-bit bands, which
// carry the virtual microphone's gain (mode 2), lost in the float bands.
TEST(CaptureStages, SuppressorKeepsTheVirtualMicrophonesGainAtFortyEightKilohertz) {
  double rms[2] = {};
  for (const int mode : {3, 2}) {
    aec_uplink_config c = StagesOff(48000, 1);
    c.ans_enabled = 1;
    c.agc_enabled = 1;
    int result = -1;
    UplinkLeaf leaf(c, &result);
    ASSERT_EQ(result, AEC_OK);
    ASSERT_EQ(leaf.gainControl()->setMode(mode), AEC_OK);
    ASSERT_EQ(leaf.gainControl()->setCaptureLevel(100), AEC_OK);
    const std::vector<int16_t> in = Noise(480 * 100, 100, 13);
    std::vector<int16_t> out(in.size());
    for (size_t at = 0; at < in.size(); at += 480) ASSERT_EQ(leaf.processCapture(&in[at], &out[at], 480), AEC_OK);
    rms[mode == 2] = Rms(out, in.size() / 2, in.size());
  }
  EXPECT_GT(rms[1], 4 * rms[0]);
}

class FailingDetector : public VoiceActivityDetector {
 public:
  bool processChunk(const int16_t*, size_t, int) override { return false; }
};

// A failing voice detector ends the call with 12001 before the chunk is
// written; the uplink stays usable.
TEST(CaptureStages, VoiceDetectorFailureReturns12001) {
  for (const int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    aec_uplink_config c = StagesOff(rate, 1);
    c.gate_threshold = 1000;
    int result = -1;
    UplinkLeaf leaf(c, &result);
    ASSERT_EQ(result, AEC_OK);
    const size_t chunk = static_cast<size_t>(rate / 100);
    const std::vector<int16_t> in = Sine(chunk, 1000, rate, 5000);
    std::vector<int16_t> out(chunk, 7);
    ASSERT_EQ(leaf.processCapture(in.data(), out.data(), chunk), AEC_OK);
    leaf.replaceVoiceDetector(std::make_unique<FailingDetector>());
    std::fill(out.begin(), out.end(), 7);
    EXPECT_EQ(leaf.processCapture(in.data(), out.data(), chunk), AEC_ERR_STATE);
    EXPECT_EQ(out, std::vector<int16_t>(chunk, 7));
  }
}

struct FarCase {
  double dbfs;
  bool frozen;
};

// The noise suppressor's and the noise statistics' estimates stop learning
// while the canceller's far level is above 45 (a far end from about -30
// dBFS), not on any audible far end.
TEST(CaptureStages, NoiseEstimatesFreezeOnALoudFarEndOnly) {
  for (const FarCase fc : {FarCase{-50, false}, FarCase{-20, true}}) {
    SCOPED_TRACE(fc.dbfs);
    int result = -1;
    UplinkLeaf leaf(EchoLeaf(16000), &result);
    ASSERT_EQ(result, AEC_OK);
    leaf.overrideVoice(0.0f, 0.0f);
    const std::vector<int16_t> mic = Noise(160 * 150, 300, 11);
    const std::vector<int16_t> far = Noise(160 * 150, 32768 * std::pow(10.0, fc.dbfs / 20), 12);
    std::vector<int16_t> out(mic.size());
    std::vector<float> ns_at[2], aux_at[2];
    for (size_t at = 0, chunk = 0; at < mic.size(); at += 160, ++chunk) {
      ASSERT_EQ(leaf.processCapture(&mic[at], &out[at], 160), AEC_OK);
      ASSERT_EQ(leaf.processRender(0, &far[at], 160), AEC_OK);
      if (chunk == 80 || chunk == 149) {
        const int which = chunk == 80 ? 0 : 1;
        const float* n = leaf.noiseSuppressor()->core().noise();
        ns_at[which].assign(n, n + ClassicNoiseCore::kMaxBins);
        aux_at[which].resize(AuxNoiseStatistics::kHandOverBins);
        leaf.auxNoise()->noise(aux_at[which].data());
      }
    }
    EXPECT_EQ(ns_at[0] == ns_at[1], fc.frozen) << "noise suppressor";
    EXPECT_EQ(aux_at[0] == aux_at[1], fc.frozen) << "noise statistics";
  }
}

}  // namespace
}  // namespace orvan::dorevi
