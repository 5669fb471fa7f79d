// The library's signal blocks against direct computations: FFTs of every
// size used against a plain DFT, the band splitter's reconstruction and the
// three-band bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <vector>

#include "dorevi/band_split.h"
#include "dorevi/fft.h"
#include "dorevi/subband_filter.h"
#include "dorevi/three_band_bank.h"
#include "dorevi/two_band_bank.h"

namespace orvan::dorevi {
namespace {

TEST(UplinkDspTest, RealFftMatchesAPlainDftAndInverts) {
  std::mt19937 random(3);
  std::normal_distribution<float> gauss(0, 1000);
  for (int n : {8, 96, 128, 192, 256, 320, 384, 512, 640, 1024}) {
    RealFft fft(n);
    ASSERT_TRUE(fft.ok()) << n;
    std::vector<float> x(static_cast<size_t>(n)), back(static_cast<size_t>(n));
    for (float& v : x) v = gauss(random);
    std::vector<Complex> spectrum(static_cast<size_t>(fft.bins()));
    fft.forward(x.data(), spectrum.data());
    double worst = 0, scale = 0;
    for (int k = 0; k < fft.bins(); ++k) {
      std::complex<double> sum = 0;
      for (int i = 0; i < n; ++i) sum += static_cast<double>(x[static_cast<size_t>(i)]) * std::polar(1.0, -2 * M_PI * k * i / n);
      worst = std::max(worst, std::abs(sum - std::complex<double>(spectrum[static_cast<size_t>(k)])));
      scale = std::max(scale, std::abs(sum));
    }
    EXPECT_LT(worst / scale, 1e-5) << n;
    fft.inverse(spectrum.data(), back.data());
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[static_cast<size_t>(i)], x[static_cast<size_t>(i)], 0.05) << n;
  }
  EXPECT_FALSE(ComplexFft(7 * 16).ok());
}

TEST(UplinkDspTest, BandSplitGivesTheInputBackAndKeepsTheLowBandLow) {
  for (int factor : {2, 3}) {
    BandSplitter split(factor);
    split.setUpperDelay(0);
    const int n = 160 * factor;
    std::mt19937 random(5);
    std::normal_distribution<float> gauss(0, 3000);
    std::vector<float> input, output, bank_output;
    std::vector<float> in(static_cast<size_t>(n)), low(static_cast<size_t>(n / factor)), high(static_cast<size_t>(n)),
        out(static_cast<size_t>(n));
    // Factor 2: the two-band bank's own round trip is what comes back.
    aec_qmf32 bank{};
    std::vector<int16_t> pcm(static_cast<size_t>(n)), pcm_low(160), pcm_high(160), pcm_out(static_cast<size_t>(n));
    for (int chunk = 0; chunk < 40; ++chunk) {
      for (float& v : in) v = std::round(std::clamp(gauss(random), -32768.0f, 32767.0f));
      split.analyze(in.data(), n, low.data(), high.data());
      split.synthesize(low.data(), high.data(), 1.0f, n, out.data());
      input.insert(input.end(), in.begin(), in.end());
      output.insert(output.end(), out.begin(), out.end());
      if (factor == 2) {
        aec_dsp_float_to_i16(in.data(), pcm.data(), n);
        aec_qmf32_analyze(&bank, pcm.data(), pcm_low.data(), pcm_high.data(), 160);
        aec_qmf32_synthesize(&bank, pcm_low.data(), pcm_high.data(), pcm_out.data(), 160);
        bank_output.insert(bank_output.end(), pcm_out.begin(), pcm_out.end());
      }
    }
    const int delay = split.delay();
    for (size_t i = static_cast<size_t>(delay) + 1000; i < output.size(); ++i) {
      const float want = factor == 2 ? bank_output[i] : input[i - static_cast<size_t>(delay)];
      ASSERT_NEAR(output[i], want, 2.0f) << factor;
    }
    // A 1 kHz tone at 48 kHz (or 32 kHz) stays out of the upper part.
    BandSplitter tone_split(factor);
    const int rate = 16000 * factor;
    long t = 0;
    double tone_energy = 0, high_energy_of_low_tone = 0;
    for (int chunk = 0; chunk < 20; ++chunk) {
      for (float& v : in) v = 10000.0f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(t++) / rate));
      tone_split.analyze(in.data(), n, low.data(), high.data());
      if (chunk < 5) continue;
      for (int i = 0; i < n; ++i) {
        high_energy_of_low_tone += high[static_cast<size_t>(i)] * high[static_cast<size_t>(i)];
        tone_energy += in[static_cast<size_t>(i)] * in[static_cast<size_t>(i)];
      }
    }
    // The three-band bank's pass-band ripple stays in its upper part.
    EXPECT_LT(10 * std::log10(high_energy_of_low_tone / tone_energy), factor == 2 ? -55.0 : -30.0) << factor;
  }
}

// The two-band all-pass bank: tones land in their band with unit gain, the
// round trip keeps each tone's level (an all-pass, not a delay), outputs
// saturate instead of wrapping and an empty call changes nothing.
TEST(UplinkDspTest, TwoBandBankSplitsTonesAndKeepsTheirLevel) {
  struct ToneCase {
    double hz;
    bool low;
  };
  for (const ToneCase& c : {ToneCase{500, true}, ToneCase{3000, true}, ToneCase{6000, true}, ToneCase{10000, false},
                            ToneCase{13000, false}}) {
    aec_qmf32 bank{};
    std::vector<int16_t> in(320), low(160), high(160), out(320);
    double in_energy = 0, low_energy = 0, high_energy = 0, out_energy = 0;
    for (int chunk = 0; chunk < 30; ++chunk) {
      for (int i = 0; i < 320; ++i) {
        in[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * c.hz * (chunk * 320 + i) / 32000.0)));
      }
      aec_qmf32_analyze(&bank, in.data(), low.data(), high.data(), 160);
      aec_qmf32_synthesize(&bank, low.data(), high.data(), out.data(), 160);
      if (chunk < 3) continue;
      for (int i = 0; i < 320; ++i) {
        in_energy += std::pow(in[static_cast<size_t>(i)], 2);
        out_energy += std::pow(out[static_cast<size_t>(i)], 2);
      }
      for (int k = 0; k < 160; ++k) {
        low_energy += std::pow(low[static_cast<size_t>(k)], 2);
        high_energy += std::pow(high[static_cast<size_t>(k)], 2);
      }
    }
    const double wanted = c.low ? low_energy : high_energy, other = c.low ? high_energy : low_energy;
    EXPECT_LT(10 * std::log10(other / wanted), -40.0) << c.hz;
    // Half the samples at the same level: half the energy.
    EXPECT_NEAR(10 * std::log10(wanted / (in_energy / 2)), 0.0, 0.5) << c.hz;
    EXPECT_NEAR(10 * std::log10(out_energy / in_energy), 0.0, 0.1) << c.hz;
  }

  aec_qmf32 bank{};
  std::vector<int16_t> square(320), low(160), high(160), out(320);
  for (int chunk = 0; chunk < 10; ++chunk) {
    for (int i = 0; i < 320; ++i) square[static_cast<size_t>(i)] = (i / 8) % 2 ? 32767 : -32768;
    aec_qmf32_analyze(&bank, square.data(), low.data(), high.data(), 160);
    aec_qmf32_synthesize(&bank, low.data(), high.data(), out.data(), 160);
    // Past the start, no output flips sign against a full-scale input.
    for (int i = 16; chunk > 0 && i < 320; ++i) {
      const int16_t s = square[static_cast<size_t>(i)];
      if (square[static_cast<size_t>(i - 4)] == s && i % 8 >= 6) {
        ASSERT_EQ(out[static_cast<size_t>(i)] > 0, s > 0) << chunk << " " << i;
      }
    }
  }
  const aec_qmf32 before = bank;
  aec_qmf32_analyze(&bank, square.data(), low.data(), high.data(), 0);
  aec_qmf32_synthesize(&bank, low.data(), high.data(), out.data(), -1);
  EXPECT_EQ(std::memcmp(&before, &bank, sizeof bank), 0);
}

// The 55-tap three-band bank at 48 kHz: each tone lands in its band, and
// analysis then synthesis gives the input 54 samples later, about 40 dB clean.
TEST(UplinkDspTest, ThreeBandBankSplitsTonesAndReconstructs) {
  struct ToneCase {
    double hz;
    int band;
  };
  for (const ToneCase& c : {ToneCase{1000, 0}, ToneCase{12000, 1}, ToneCase{20000, 2}}) {
    ThreeBandBank bank;
    std::vector<float> in(480), b0(160), b1(160), b2(160);
    float* const bands[3] = {b0.data(), b1.data(), b2.data()};
    double energy[3] = {0, 0, 0};
    for (int chunk = 0; chunk < 20; ++chunk) {
      for (int i = 0; i < 480; ++i) in[static_cast<size_t>(i)] = 8000.0f * static_cast<float>(std::sin(2 * M_PI * c.hz * (chunk * 480 + i) / 48000.0));
      bank.analyze(in.data(), 160, bands);
      if (chunk < 2) continue;
      for (int b = 0; b < 3; ++b) {
        for (int k = 0; k < 160; ++k) energy[b] += bands[b][k] * bands[b][k];
      }
    }
    for (int b = 0; b < 3; ++b) {
      if (b != c.band) EXPECT_LT(10 * std::log10(energy[b] / energy[c.band]), -30.0) << c.hz << " Hz in band " << b;
    }
    // Unit gain at the band: a 160-sample band of a full 480-sample tone.
    EXPECT_NEAR(10 * std::log10(energy[c.band] / (18 * 160 * 8000.0 * 8000.0 / 2)), 0.0, 1.0) << c.hz;
  }

  ThreeBandBank bank;
  std::mt19937 random(9);
  std::normal_distribution<float> gauss(0, 3000);
  std::vector<float> input, output, in(480), out(480), b0(160), b1(160), b2(160);
  float* const bands[3] = {b0.data(), b1.data(), b2.data()};
  const float* const merged[3] = {b0.data(), b1.data(), b2.data()};
  for (int chunk = 0; chunk < 40; ++chunk) {
    for (float& v : in) v = gauss(random);
    bank.analyze(in.data(), 160, bands);
    bank.synthesize(merged, 160, out.data());
    input.insert(input.end(), in.begin(), in.end());
    output.insert(output.end(), out.begin(), out.end());
  }
  double error = 0, power = 0;
  for (size_t i = 1000; i < output.size(); ++i) {
    error += std::pow(output[i] - input[i - ThreeBandBank::kDelay], 2);
    power += std::pow(input[i - ThreeBandBank::kDelay], 2);
  }
  EXPECT_LT(10 * std::log10(error / power), -38.0);  // "about 40 dB" on white noise
  EXPECT_NEAR(bank.tap(1, 27), 2 * 0.178500164 * std::cos(3 * M_PI / 6 * 0 - M_PI / 4), 1e-7);

  // The uplink's 48 kHz split: the bank's lowest band, and a lossless merge.
  BandSplitter split(3);
  ThreeBandBank reference;
  std::vector<float> low(160), high(480);
  input.clear();
  output.clear();
  for (int chunk = 0; chunk < 20; ++chunk) {
    for (float& v : in) v = gauss(random);
    split.analyze(in.data(), 480, low.data(), high.data());
    reference.analyze(in.data(), 160, bands);
    for (int k = 0; k < 160; ++k) ASSERT_FLOAT_EQ(low[static_cast<size_t>(k)], b0[static_cast<size_t>(k)]);
    split.synthesize(low.data(), high.data(), 1.0f, 480, out.data());
    input.insert(input.end(), in.begin(), in.end());
    output.insert(output.end(), out.begin(), out.end());
  }
  ASSERT_EQ(split.delay(), ThreeBandBank::kDelay);
  for (size_t i = 200; i < output.size(); ++i) ASSERT_NEAR(output[i], input[i - ThreeBandBank::kDelay], 1.0f) << i;
}


// The subband NLMS filter on a tail longer than the block filter can hold:
// 300 ms of exponentially decaying reflections behind a direct path that
// arrives two blocks after the far end, as the canceller aligns it.
TEST(UplinkDspTest, SubbandFilterCancelsALongTail) {
  constexpr int kBlock = 64;
  constexpr size_t kDirect = 2 * kBlock;
  std::mt19937 random(21);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<float> room(kDirect + 16000 * 300 / 1000, 0.0f);
  for (size_t i = kDirect; i < room.size(); ++i) {
    room[i] = 0.5f * gauss(random) * std::exp(-static_cast<float>(i - kDirect) / (16000 * 0.06f));
  }
  room[kDirect] = 0.6f;
  SubbandNlmsFilter filter(kBlock, 512 / 4);
  ASSERT_TRUE(filter.ok());
  std::vector<float> far_history(room.size(), 0.0f);
  std::vector<float> far(kBlock), capture(kBlock), out(kBlock);
  double in_energy = 0, out_energy = 0;
  const int blocks = 12 * 16000 / kBlock;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      far[static_cast<size_t>(i)] = 3000 * gauss(random);
      far_history.erase(far_history.begin());
      far_history.push_back(far[static_cast<size_t>(i)]);
      float echo = 0;
      for (size_t t = 0; t < room.size(); ++t) echo += room[t] * far_history[far_history.size() - 1 - t];
      capture[static_cast<size_t>(i)] = echo;
    }
    filter.process(far.data(), capture.data(), out.data());
    if (b == 0) {
      // A fresh filter has nothing to take out.
      for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], capture[static_cast<size_t>(i)], 1.0f);
    }
    if (b >= blocks - 2 * 16000 / kBlock) {
      for (int i = 0; i < kBlock; ++i) {
        in_energy += capture[static_cast<size_t>(i)] * capture[static_cast<size_t>(i)];
        out_energy += out[static_cast<size_t>(i)] * out[static_cast<size_t>(i)];
      }
    }
  }
  const double erle = 10 * std::log10(in_energy / out_energy);
  std::printf("subband filter, 300 ms tail: ERLE %.1f dB over the last 2 s\n", erle);
  EXPECT_GT(erle, 15.0);
  EXPECT_GT(filter.erleDb(), 10.0f);
  EXPECT_TRUE(filter.adapted());

  // No far end: nothing adapts and the capture passes.
  SubbandNlmsFilter idle(kBlock, 32);
  std::fill(far.begin(), far.end(), 0.0f);
  for (int b = 0; b < 50; ++b) {
    for (float& v : capture) v = 1000 * gauss(random);
    idle.process(far.data(), capture.data(), out.data());
    for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], capture[static_cast<size_t>(i)], 0.5f);
  }
  EXPECT_FALSE(idle.adapted());
}

}  // namespace
}  // namespace orvan::dorevi
