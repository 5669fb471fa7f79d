// Low-latency noise gate of the noise suppressor's modes 0..2: a 160-sample
// hop STFT with an asymmetric 480-sample analysis window (zero-padded to
// 512) and a 320-sample synthesis window, so the output is one chunk
// (10 ms) behind the input. The per-bin gains come from a noise statistics
// estimator fed with the smaller of the two analysis spectra, smoothed over
// time (fast attack, slower release), mapped onto a soft floor and tilted
// up towards the top of the band. Upper bands of 32 and 48 kHz take a gain
// derived from the top of the lowest band.
#pragma once

#include <array>
#include <vector>

#include "dorevi/fft.h"
#include "dorevi/noise_statistics.h"

namespace orvan::dorevi {

class SpectralNoiseGate {
 public:
  static constexpr int kHop = 160;
  static constexpr int kWindow = 480;
  static constexpr int kFft = 512;
  static constexpr int kBins = kFft / 2 + 1;
  static constexpr int kSynthesis = 320;
  static constexpr int kMaxUpper = 2;

  SpectralNoiseGate();
  bool ok() const { return fft_.ok(); }

  // One 160-sample chunk: analysis signals 1 and 2 drive the noise
  // estimate, `in` is cleaned into `out`. in_upper/out_upper hold bands
  // 1..bands-1 (untouched when bands is 1).
  void process(const float* analysis1, const float* analysis2, const float* in, float* out,
               const float* const* in_upper = nullptr, float* const* out_upper = nullptr, int bands = 1);

  // The gains of the last chunk (after smoothing, floor and tilt).
  const std::array<float, kBins>& gains() const { return gains_; }
  // The scalar gain the first upper band would get from the last chunk.
  float upperGain() const { return upper_gain_; }
  const NoiseStatistics& estimator() const { return estimator_; }

  // The window pair (exposed for the reconstruction test).
  static const std::array<float, kWindow>& AnalysisWindow();
  static const std::array<float, kSynthesis>& SynthesisWindow();

 private:
  // Shifts the history by one hop, appends x and transforms the windowed frame.
  void frame(std::array<float, kWindow>& history, const float* x, std::vector<Complex>& spectrum);
  // Applies gains to bins 1..255 (DC and Nyquist cleared), inverts and
  // overlap-adds; the first hop of the accumulator goes out.
  void synthesize(std::vector<Complex>& spectrum, const float* gains, std::array<float, kSynthesis>& acc,
                  float* out);
  float upperScalar(const float* gains) const;

  RealFft fft_;
  NoiseStatistics estimator_;
  std::array<float, kWindow> history2_{}, history1_{}, history_in_{};
  std::array<float, kSynthesis> acc_{};
  std::array<float, kBins> smoothed_, weights_, gains_{}, raw_gains_{};
  std::array<std::array<float, kWindow>, kMaxUpper> upper_history_{};
  std::array<std::array<float, kSynthesis>, kMaxUpper> upper_acc_{};
  std::vector<Complex> spec1_, spec2_, spec_in_, spec_upper_;
  std::vector<float> frame_, time_;
  std::array<float, kBins> process_mag_{}, analysis_mag_{}, upper_gains_{};
  float upper_gain_ = 1.0f;
};

}  // namespace orvan::dorevi
