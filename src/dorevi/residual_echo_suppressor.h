// Removes the echo the linear filter leaves: per frequency bin, a gain from
// the residual echo the filter's leakage predicts and from how coherent the
// filter output still is with the far end. Frames of `window` samples every
// `hop` samples (square-root Hann analysis and synthesis).
#pragma once

#include <cstdint>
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
  // level: 1 mild .. 4 strongest; window and hop in samples at rate_hz.
  ResidualEchoSuppressor(int window, int hop, int level, int rate_hz = 16000);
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
  // The capture's background noise: 65 powers, one per 125 Hz band up to
  // 8 kHz (the noise statistics' hand-over, folded). While the talker is
  // silent they teach the floor of the comfort noise that refills what the
  // gains take away.
  void setNoiseEstimate(const float* band_powers);
  // The talker's voice probability for the next frames.
  void setVoiceProbability(float p) { voice_probability_ = p; }
  static constexpr int kNoiseBands = 65;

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
  // Comfort noise: the floor per band, the band of each bin (-1: none)
  // and the generator of its phases (one per suppressor).
  int rate_;
  std::vector<float> noise_input_, noise_floor_;
  std::vector<int> noise_band_;
  float voice_probability_ = 1.0f;
  uint32_t phase_seed_ = 1;
};

}  // namespace orvan::dorevi
