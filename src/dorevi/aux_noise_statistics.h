// The noise floor of an echo canceller's linear output, for the comfort
// noise of its residual echo suppressor: 512-point spectra every 256
// samples at 16 kHz feed a statistics-only noise estimator that freezes
// while the far end talks (held for about 0.8 s after it last did) or the
// talker likely does. The estimate is handed over folded to 129 values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dorevi/fft.h"
#include "dorevi/noise_statistics.h"

namespace orvan::dorevi {

class AuxNoiseStatistics {
 public:
  static constexpr int kChunk = 160;
  static constexpr int kHandOverBins = 129;

  AuxNoiseStatistics();
  // One chunk of 160 samples (16-bit units) with the far end's activity
  // and the smoothed voice probability; null is ignored.
  void process(const float* x, bool far_active, float voice_probability);
  // The noise magnitudes folded to 129 values (pairs of the 512-point
  // bins); returns the last one.
  float noise(float out[kHandOverBins]) const;

  const NoiseStatistics& estimator() const { return estimator_; }
  int queued() const { return static_cast<int>(queue_.size()); }

 private:
  static constexpr int kFft = 512;
  static constexpr int kHop = 256;
  static constexpr int kFarHold = 50;

  NoiseStatistics estimator_;
  RealFft fft_;
  std::vector<float> window_, frame_, windowed_, power_, magnitude_;
  std::vector<Complex> spectrum_;
  std::vector<int16_t> queue_;
  std::array<int16_t, kFarHold> far_hold_{};
  int frames_ = 0;
};

}  // namespace orvan::dorevi
