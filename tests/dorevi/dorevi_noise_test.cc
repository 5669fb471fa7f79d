// The noise side of the uplink library on its own: the classic suppressor
// core, the spectral noise gate, the mode switch between them, and the
// voice activity detector with its rate converter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "dorevi/classic_noise_core.h"
#include "dorevi/noise_suppressor.h"
#include "dorevi/spectral_noise_gate.h"
#include "dorevi/voice_activity_detector.h"
#include "support/echo/speech.h"

namespace orvan::dorevi {
namespace {

constexpr int kChunk = 160;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> WhiteNoise(size_t n, float rms, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

// Noise whose power falls by 3 dB an octave (Voss-McCartney over 12 rows).
std::vector<float> PinkNoise(size_t n, float rms, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> rows(12, 0.0f), x(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (((i + 1) & ((size_t{1} << r) - 1)) == 0) rows[r] = u(rng);
    }
    float s = u(rng);
    for (float v : rows) s += v;
    x[i] = s;
  }
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  const float scale = rms / static_cast<float>(std::sqrt(e / static_cast<double>(n)));
  for (auto& v : x) v *= scale;
  return x;
}

double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Runs a single-band classic core over x (both analysis signals are x).
std::vector<float> RunCore(ClassicNoiseCore& core, const std::vector<float>& x) {
  std::vector<float> out(x.size(), 0.0f);
  for (size_t at = 0; at + kChunk <= x.size(); at += kChunk) {
    core.analyze(&x[at], &x[at]);
    const float* in[1] = {&x[at]};
    float* o[1] = {&out[at]};
    core.process(in, 1, o);
  }
  return out;
}

TEST(ClassicNoiseCore, StreamOfZerosNeverCountsABlockAndStaysSilent) {
  ClassicNoiseCore core(16000);
  ASSERT_TRUE(core.ok());
  const std::vector<float> zeros(50 * kChunk, 0.0f);
  const auto out = RunCore(core, zeros);
  EXPECT_EQ(core.blockIndex(), -1);
  EXPECT_EQ(Energy(out, 0, out.size()), 0.0);
}

TEST(ClassicNoiseCore, RefusesUnsupportedRates) {
  EXPECT_FALSE(ClassicNoiseCore(22050).ok());
  EXPECT_EQ(ClassicNoiseCore(8000).latency(), 48);
  EXPECT_EQ(ClassicNoiseCore(48000).latency(), 96);
}

TEST(ClassicNoiseCore, ClickComesOut96SamplesLater) {
  ClassicNoiseCore core(16000);
  core.setMeta(false, 0.9f, 0.0f);  // mild: every gain at least 0.8
  auto x = WhiteNoise(30 * kChunk, 30.0f);
  const size_t click = 20 * kChunk + 37;
  x[click] += 20000.0f;
  const auto out = RunCore(core, x);
  size_t peak = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  }
  EXPECT_EQ(peak, click + 96);
}

TEST(ClassicNoiseCore, PolicyBoundsTheGains) {
  struct Case {
    float protect;
    bool aggressive;
    float bound;
  };
  for (const Case& c : {Case{0.84f, true, 0.0625f}, Case{0.85f, false, 0.8f}}) {
    ClassicNoiseCore core(16000);
    core.setMeta(false, c.protect, 0.0f);
    auto x = WhiteNoise(400 * kChunk, 300.0f);
    for (size_t i = 0; i < x.size(); ++i) x[i] += 3000.0f * static_cast<float>(std::sin(2 * kPi * 440 * i / 16000.0)) * ((i / 8000) % 2);
    std::vector<float> out(kChunk);
    bool factor_moved = false;
    for (size_t at = 0; at + kChunk <= x.size(); at += kChunk) {
      core.analyze(&x[at], &x[at]);
      const float* in[1] = {&x[at]};
      float* o[1] = {out.data()};
      core.process(in, 1, o);
      for (int k = 0; k < core.bins(); ++k) {
        ASSERT_GE(core.smoothedGain()[k], c.bound) << "protect " << c.protect;
        ASSERT_LE(core.smoothedGain()[k], 1.0f);
      }
      if (core.blockIndex() <= 200) {
        ASSERT_EQ(core.timeFactor(), 1.0f) << "block " << core.blockIndex();
      }
      if (core.timeFactor() != 1.0f) factor_moved = true;
    }
    EXPECT_EQ(core.aggressive(), c.aggressive);
    EXPECT_EQ(factor_moved, c.aggressive) << "only the aggressive policy has a time-domain factor";
  }
}

TEST(ClassicNoiseCore, SideValuesFreezeTheNoiseEstimate) {
  struct Case {
    bool far;
    float protect, speech;
    bool frozen;
  };
  const Case cases[] = {{true, 0, 0, true}, {false, 0.86f, 0, true}, {false, 0, 0.56f, true}, {false, 0, 0.55f, false}};
  for (const Case& c : cases) {
    ClassicNoiseCore core(16000);
    const auto warm = WhiteNoise(80 * kChunk, 200.0f);
    RunCore(core, warm);
    const std::vector<float> before(core.noise(), core.noise() + core.bins());
    core.setMeta(c.far, c.protect, c.speech);
    const auto loud = WhiteNoise(kChunk, 2000.0f, 99);
    RunCore(core, loud);
    const std::vector<float> after(core.noise(), core.noise() + core.bins());
    EXPECT_EQ(before == after, c.frozen) << "far " << c.far << " protect " << c.protect << " speech " << c.speech;
  }
}

TEST(ClassicNoiseCore, StationaryNoiseLosesTenDecibelsAfterStartUp) {
  struct Case {
    const char* name;
    std::vector<float> noise;
  };
  const Case cases[] = {{"white", WhiteNoise(600 * kChunk, 500.0f)}, {"pink", PinkNoise(600 * kChunk, 500.0f)}};
  for (const Case& c : cases) {
    ClassicNoiseCore core(16000);
    const auto out = RunCore(core, c.noise);
    const size_t from = 300 * kChunk, to = c.noise.size();
    const double reduction = 10 * std::log10(Energy(c.noise, from, to) / Energy(out, from, to));
    EXPECT_GE(reduction, 10.0) << c.name;
  }
}

TEST(ClassicNoiseCore, UpperBandsTakeOneGainWithTheLowBandsDelay) {
  ClassicNoiseCore core(48000);
  auto low = WhiteNoise(300 * kChunk, 400.0f);
  auto b1 = WhiteNoise(300 * kChunk, 400.0f, 3);
  auto b2 = b1;
  std::vector<float> o0(kChunk), o1(kChunk), o2(kChunk);
  for (size_t at = 0; at + kChunk <= low.size(); at += kChunk) {
    core.analyze(&low[at], &low[at]);
    const float* in[3] = {&low[at], &b1[at], &b2[at]};
    float* out[3] = {o0.data(), o1.data(), o2.data()};
    core.process(in, 3, out);
    ASSERT_EQ(o1, o2);
    if (at >= kChunk) {
      // The upper output is the input of 96 samples before, times one gain.
      const float g = core.upperGain();
      ASSERT_NEAR(o1[0], g * b1[at + 0 - 96], 0.01f);
      ASSERT_NEAR(o1[100], g * b1[at + 100 - 96], 0.01f);
    }
  }
  EXPECT_LT(core.upperGain(), 0.5f);
}

TEST(SpectralNoiseGate, WindowPairReconstructsAtTheHop) {
  const auto& wa = SpectralNoiseGate::AnalysisWindow();
  const auto& ws = SpectralNoiseGate::SynthesisWindow();
  for (int p = 0; p < 160; ++p) {
    EXPECT_NEAR(wa[160 + p] * ws[p] + wa[320 + p] * ws[160 + p], 1.0f, 1e-5f) << p;
  }
}

TEST(SpectralNoiseGate, OutputTrailsByOneChunkAndLowersStationaryNoise) {
  SpectralNoiseGate gate;
  ASSERT_TRUE(gate.ok());
  const auto x = WhiteNoise(500 * kChunk, 500.0f);
  std::vector<float> out(x.size());
  for (size_t at = 0; at + kChunk <= x.size(); at += kChunk) {
    gate.process(&x[at], &x[at], &x[at], &out[at]);
    for (float g : gate.gains()) {
      ASSERT_GE(g, 0.0f);
      ASSERT_LE(g, 1.0f);
    }
  }
  // The first chunk is the zero history (up to what the gains spread into it).
  EXPECT_LT(Energy(out, 0, kChunk), 1e-4 * Energy(x, 0, kChunk));
  // In the first chunks the gains are near 1: the output is the input one chunk late.
  double best = -1;
  int best_lag = -1;
  for (int lag = 0; lag < 320; ++lag) {
    double c = 0;
    for (size_t i = 2 * kChunk; i < 6 * kChunk; ++i) c += static_cast<double>(out[i]) * x[i - lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 160);
  const size_t from = 300 * kChunk;
  const double reduction = 10 * std::log10(Energy(x, from - 160, x.size() - 160) / Energy(out, from, x.size()));
  EXPECT_GE(reduction, 10.0);
  // Settled on noise: the gains sit on the floor, never below 0.008.
  for (int k = 1; k < SpectralNoiseGate::kBins - 1; ++k) EXPECT_GE(gate.gains()[k], 0.008f);
}

TEST(SpectralNoiseGate, ThreeBandsSilenceTheTopBand) {
  SpectralNoiseGate gate;
  const auto low = WhiteNoise(60 * kChunk, 500.0f);
  const auto high = WhiteNoise(60 * kChunk, 500.0f, 5);
  std::vector<float> o0(kChunk), o1(kChunk), o2(kChunk, 1.0f);
  double e1 = 0;
  for (size_t at = 0; at + kChunk <= low.size(); at += kChunk) {
    const float* up_in[2] = {&high[at], &high[at]};
    float* up_out[2] = {o1.data(), o2.data()};
    gate.process(&low[at], &low[at], &low[at], o0.data(), up_in, up_out, 3);
    for (float v : o2) ASSERT_EQ(v, 0.0f);
    for (float v : o1) e1 += static_cast<double>(v) * v;
  }
  EXPECT_GT(e1, 0.0);
}

TEST(NoiseSuppressor, ModeSwitchesKeepOrRebuildTheGate) {
  NoiseSuppressor ns(kChunk);
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns.gate(), nullptr);
  EXPECT_EQ(ns.latency(), 96);
  ASSERT_TRUE(ns.setMode(1));
  const SpectralNoiseGate* first = ns.gate();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ns.latency(), 160);
  ASSERT_TRUE(ns.setMode(2));
  EXPECT_EQ(ns.gate(), first) << "1 -> 2 keeps the gate";
  ASSERT_TRUE(ns.setMode(0));
  EXPECT_NE(ns.gate(), nullptr);
  ASSERT_TRUE(ns.setMode(-1));
  EXPECT_EQ(ns.gate(), nullptr);
  EXPECT_FALSE(ns.setMode(3));
  EXPECT_FALSE(ns.setMode(-2));
  EXPECT_EQ(ns.mode(), -1);
}

TEST(NoiseSuppressor, WiderBandsAreSplitAndTheirLowestBandCleaned) {
  NoiseSuppressor ns(320);
  ASSERT_TRUE(ns.ok());
  const auto x = WhiteNoise(300 * 320, 500.0f);
  std::vector<float> out(x.size());
  for (size_t at = 0; at + 320 <= x.size(); at += 320) ns.process(&x[at], &x[at], &x[at], &out[at]);
  const size_t from = 150 * 320;
  EXPECT_GE(10 * std::log10(Energy(x, from, x.size()) / Energy(out, from, x.size())), 10.0);
  EXPECT_FALSE(NoiseSuppressor(100).ok());
}

std::vector<int16_t> ToPcm(const std::vector<float>& x) {
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<int16_t>(std::clamp(std::lrint(x[i]), -32768L, 32767L));
  return y;
}

// Per 10 ms chunk, the detector's probability after that chunk.
std::vector<float> Detect(VoiceActivityDetector& vad, const std::vector<int16_t>& x, int rate) {
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<float> p;
  for (size_t at = 0; at + n <= x.size(); at += n) {
    EXPECT_TRUE(vad.processChunk(&x[at], n, rate));
    p.push_back(vad.probability());
  }
  return p;
}

TEST(VoiceActivityDetector, SilenceDecidesOnTheThirdChunk) {
  auto vad = VoiceActivityDetector::Create();
  ASSERT_NE(vad, nullptr);
  const std::vector<int16_t> zeros(3 * kChunk, 0);
  const auto p = Detect(*vad, zeros, 16000);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_FLOAT_EQ(p[2], 0.01f);
}

TEST(VoiceActivityDetector, RefusesChunksOfTheWrongLength) {
  auto vad = VoiceActivityDetector::Create();
  std::vector<int16_t> x(480, 0);
  EXPECT_FALSE(vad->processChunk(x.data(), 160, 48000));
  EXPECT_FALSE(vad->processChunk(x.data(), 480, 16000));
  EXPECT_TRUE(vad->processChunk(x.data(), 480, 48000));
}

TEST(VoiceActivityDetector, SpeechScoresHighAndNoiseLow) {
  const auto speech = test::SpokenSentences(test::Talker::kNearEnd, 16000);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is missing";
  struct Case {
    const char* name;
    std::vector<int16_t> signal;
    bool speech;
  };
  const Case cases[] = {{"speech", speech, true},
                        {"white noise", ToPcm(WhiteNoise(speech.size(), 1000.0f)), false},
                        {"pink noise", ToPcm(PinkNoise(speech.size(), 1000.0f)), false}};
  for (const Case& c : cases) {
    auto vad = VoiceActivityDetector::Create();
    const auto p = Detect(*vad, c.signal, 16000);
    size_t high = 0;
    for (float v : p) {
      ASSERT_LE(v, 0.99f);
      if (v > 0.5f) ++high;
    }
    const double share = static_cast<double>(high) / static_cast<double>(p.size());
    if (c.speech) {
      EXPECT_GT(share, 0.4) << c.name;
      EXPECT_NE(std::set<float>(p.begin(), p.end()).size(), 2u) << "a probability, not a 0/1 decision";
    } else {
      EXPECT_LT(share, 0.1) << c.name;
    }
  }
}

TEST(VoiceActivityDetector, SpeechAt48kHzIsConvertedFirst) {
  const auto speech = test::SpokenSentences(test::Talker::kNearEnd, 48000);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or ffmpeg is missing";
  auto vad = VoiceActivityDetector::Create();
  const auto p = Detect(*vad, speech, 48000);
  const size_t high = static_cast<size_t>(std::count_if(p.begin(), p.end(), [](float v) { return v > 0.5f; }));
  EXPECT_GT(static_cast<double>(high) / static_cast<double>(p.size()), 0.4);
}

TEST(ChunkResampler, KeepsAToneAndItsLevel) {
  for (int rate : {48000, 32000, 24000, 8000}) {
    ChunkResampler r(rate);
    const int n = rate / 100;
    std::vector<int16_t> in(static_cast<size_t>(n));
    std::vector<float> out(160);
    double e = 0;
    int counted = 0;
    for (int chunk = 0; chunk < 50; ++chunk) {
      for (int i = 0; i < n; ++i) {
        in[static_cast<size_t>(i)] = static_cast<int16_t>(10000 * std::sin(2 * kPi * 1000.0 * (chunk * n + i) / rate));
      }
      r.process(in.data(), out.data());
      if (chunk >= 5) {
        for (float v : out) e += static_cast<double>(v) * v;
        counted += 160;
      }
    }
    const double rms = std::sqrt(e / counted);
    EXPECT_NEAR(rms, 10000 / std::sqrt(2.0), 0.05 * 10000 / std::sqrt(2.0)) << rate;
  }
}

}  // namespace
}  // namespace orvan::dorevi
