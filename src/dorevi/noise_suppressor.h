// Noise suppression of the band the echo canceller works on, one 10 ms chunk
// at a time: a stationary noise estimate that follows spectral minima, and a
// decision-directed Wiener gain. Mode -1 (after creation) is the classic
// suppressor; modes 0, 1 and 2 a harder gate that keeps bins clearly above
// the noise and lowers the others by 12, 18 or 24 dB.
#pragma once

#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {

class NoiseSuppressor {
 public:
  // chunk: samples per call (rate / 100).
  explicit NoiseSuppressor(int chunk);
  bool ok() const { return fft_.ok(); }
  // -1..2; false for other values.
  bool setMode(int mode);
  int mode() const { return mode_; }
  // Learns the noise and the gains from `analysis` and applies the gains to
  // `in` (the same samples after later stages, or the same pointer).
  void process(const float* analysis, const float* in, float* out);
  int latency() const { return window_ - chunk_; }
  float upperGain() const { return upper_gain_; }
  // Mean noise power per bin (16-bit units squared) of the last chunk.
  float noiseLevel() const { return noise_level_; }

 private:
  int chunk_, window_, bins_;
  int mode_ = -1;
  RealFft fft_;
  std::vector<float> win_, history_, analysis_history_, frame_, overlap_;
  std::vector<Complex> spec_, analysis_spec_;
  std::vector<float> noise_, smoothed_, previous_clean_, gain_;
  long chunks_ = 0;
  float upper_gain_ = 1.0f, noise_level_ = 0;
};

}  // namespace orvan::dorevi
