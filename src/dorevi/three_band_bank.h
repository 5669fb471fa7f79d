// Three-band split of 48 kHz audio (0-8, 8-16 and 16-24 kHz, each at
// 16 kHz) by a cosine-modulated bank of 55-tap FIR filters, and the merge
// back. Analysis followed by synthesis gives the input delayed by 54
// samples, about 40 dB clean.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace orvan::dorevi {

class ThreeBandBank {
 public:
  static constexpr int kTaps = 55;
  static constexpr int kDelay = 54;

  ThreeBandBank();
  // 3 * count input samples to count samples per band.
  void analyze(const float* in, int count, float* const bands[3]);
  // count samples per band to 3 * count output samples.
  void synthesize(const float* const bands[3], int count, float* out);
  // Back to silence.
  void reset();

  // Tap n of band b's filter.
  float tap(int band, int n) const { return filters_[static_cast<size_t>(band)][static_cast<size_t>(n)]; }

 private:
  std::array<std::array<float, kTaps + 2>, 3> filters_{};
  std::vector<float> analysis_;                   // 54 history samples, then the input
  std::array<std::vector<float>, 3> synthesis_;   // 18 history samples per band, then the band
};

// The library's entry points over the bank: in reads 3 * count floats,
// each band gets count floats, and back.
using aec_filter48 = ThreeBandBank;
void aec_filter48_analyze(aec_filter48* object, const float* in, float* const bands[3], int count);
void aec_filter48_synthesize(aec_filter48* object, const float* const bands[3], float* out, int count);

}  // namespace orvan::dorevi
