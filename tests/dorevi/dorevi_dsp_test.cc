// The library's signal blocks against direct computations: FFTs of every
// size used against a plain DFT, and the band splitter's reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dorevi/band_split.h"
#include "dorevi/fft.h"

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
    std::vector<float> input, output;
    std::vector<float> in(static_cast<size_t>(n)), low(static_cast<size_t>(n / factor)), high(static_cast<size_t>(n)),
        out(static_cast<size_t>(n));
    double high_energy_of_low_tone = 0;
    for (int chunk = 0; chunk < 40; ++chunk) {
      for (float& v : in) v = gauss(random);
      split.analyze(in.data(), n, low.data(), high.data());
      split.synthesize(low.data(), high.data(), 1.0f, n, out.data());
      input.insert(input.end(), in.begin(), in.end());
      output.insert(output.end(), out.begin(), out.end());
    }
    const int delay = split.delay();
    for (size_t i = static_cast<size_t>(delay) + 1000; i < output.size(); ++i) {
      ASSERT_NEAR(output[i], input[i - static_cast<size_t>(delay)], 1.0f) << factor;
    }
    // A 1 kHz tone at 48 kHz (or 32 kHz) stays out of the upper part.
    BandSplitter tone_split(factor);
    const int rate = 16000 * factor;
    long t = 0;
    double tone_energy = 0;
    for (int chunk = 0; chunk < 20; ++chunk) {
      for (float& v : in) v = 10000.0f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(t++) / rate));
      tone_split.analyze(in.data(), n, low.data(), high.data());
      if (chunk < 5) continue;
      for (int i = 0; i < n; ++i) {
        high_energy_of_low_tone += high[static_cast<size_t>(i)] * high[static_cast<size_t>(i)];
        tone_energy += in[static_cast<size_t>(i)] * in[static_cast<size_t>(i)];
      }
    }
    EXPECT_LT(10 * std::log10(high_energy_of_low_tone / tone_energy), -50.0) << factor;
  }
}

}  // namespace
}  // namespace orvan::dorevi
