// Removes the echo the linear filter leaves: per frequency bin, a gain from
// the residual echo the filter's leakage predicts and from how coherent the
// filter output still is with the far end. Frames of `window` samples every
// `hop` samples (square-root Hann analysis and synthesis).
#pragma once

#include <vector>

#include "dorevi/fft.h"

namespace orvan::dorevi {

struct SuppressorFrame {
  const float* capture;  // hop samples of the capture the filter saw
  const float* error;    // hop samples of the filter output
  const float* far;      // hop samples of the aligned far end
  float leak;            // the filter's residual-to-echo ratio
  bool filter_trusted;   // the filter has converged on the current delay
  bool startup_mute;     // far end active before any delay is known
};

class ResidualEchoSuppressor {
 public:
  // level: 1 mild .. 4 strongest; window and hop in samples.
  ResidualEchoSuppressor(int window, int hop, int level);
  bool ok() const { return fft_.ok() && window_ >= 2 * hop_; }
  // hop samples out, window - hop samples behind the input.
  void process(const SuppressorFrame& frame, float* out);
  int latency() const { return window_ - hop_; }
  // Mean gain of the upper half of the band, for the bands above it.
  float upperGain() const { return upper_gain_; }
  // The gains of the last frame, one per bin (window / 2 + 1).
  const std::vector<float>& gains() const { return gain_; }
  // True while the far end carries signal.
  bool farActive() const { return far_active_; }

 private:
  int window_, hop_, bins_;
  float overdrive_;
  RealFft fft_;
  std::vector<float> win_, d_hist_, e_hist_, x_hist_, frame_, overlap_, gain_;
  std::vector<Complex> d_, e_, x_;
  std::vector<float> sdd_, see_, sxx_, syy_;
  // Per bin, the share of far-end power that stays in the filter output
  // while only the far end talks (non-linear echo and what lies beyond
  // the filter).
  std::vector<float> residual_ratio_;
  std::vector<Complex> sxe_;
  std::vector<float> coh_xx_, coh_ee_;  // slower powers for the coherence
  float upper_gain_ = 1.0f;
  bool far_active_ = false;
  float synthesis_scale_;
};

}  // namespace orvan::dorevi
