// Noise floor of a spectrum stream: three staggered quantile trackers, a
// parametric (white or pink) start-up model, a speech probability from
// three features (likelihood ratio, spectral flatness, spectral difference)
// whose thresholds are relearned every few seconds, and a
// probability-weighted noise update. Optionally it turns the estimate into
// a per-bin Wiener-type gain. One frame per call; no allocation after
// construction.
#pragma once

#include <array>
#include <vector>

#include "dorevi/speech_features.h"

namespace orvan::dorevi {

struct NoiseStatisticsParams {
  float noise_scale;         // noise multiplier in the gain's SNR
  float overdrive;           // gain = prior / (prior + overdrive)
  float gain_floor;
  float output_scale;        // gains out = min(scale * gain, 1)
  float speech_base;         // smoothing while speech is likely, per 160 samples
  float noise_base;          // smoothing while it is not
  float quantile;            // 0.25: the noise sits at the lower quarter
  int short_startup_samples; // parametric model blend, at 16 kHz
  int long_startup_samples;  // quantile hand-over period
};

class NoiseStatistics {
 public:
  // bins (at least 11) of spectra taken every `hop` samples at 16 kHz.
  NoiseStatistics(int bins, int hop, const NoiseStatisticsParams& params);

  // Statistics only (no gains are computed or written).
  void setNoGain(bool on) { no_gain_ = on; }
  // Voice-activity mode: the caller's voice probability steers the
  // smoothing and freezes the estimate above 0.55; the far flag freezes it.
  void setVadMode(bool on);
  void setVoiceProbability(float p) { voice_probability_ = p; }
  void setFarFlag(bool far) { far_ = far; }
  // The energy of a frame from a power spectrum instead of the magnitudes
  // (null: from the magnitudes).
  void attachPower(const float* power) { power_ = power; }
  // Floors: the prior speech probability at least `prior`, and each bin's
  // speech probability at least `bins[k]` (null: none). Applied each frame.
  void setSpeechFloors(float prior, const float* bins) {
    prior_floor_ = prior;
    bin_floor_ = bins;
  }
  // Without the five-tap smoothing of the prior SNR across frequency.
  void setPriorSmoothing(bool on) { smooth_prior_ = on; }

  // One frame: `analysis` drives the statistics, `process` the gain;
  // `gains_out` (unless statistics only) gets one gain per bin.
  void process(const float* process, const float* analysis, float* gains_out);

  const std::vector<float>& noise() const { return noise_; }
  int blockIndex() const { return block_; }

 private:
  int bins_, hop_;
  NoiseStatisticsParams p_;
  int window_;
  SpeechFeatureModel features_;
  float speech_gamma_, noise_gamma_;
  int short_startup_, long_startup_;
  static constexpr int kStartBand = 10;
  int block_ = -1, updates_ = 0;
  std::array<std::vector<float>, 3> log_quantile_, density_, quantile_;
  std::array<int, 3> counters_;
  std::vector<float> final_quantile_, noise_, gain_noise_, prev_noise_, prev_analysed_, prev_processed_;
  std::vector<float> smoothed_gain_, lrt_average_, pause_average_, initial_magnitude_, log_k_, parametric_;
  std::vector<float> speech_probability_, vad_noise_;
  std::vector<float> magn_, lmagn_, prior_, post_, smoothed_prior_;
  float flatness_ = 0.5f, lrt_ = 0.5f, difference_ = 0.5f, difference_norm_ = 0, window_energy_ = 0,
        signal_energy_ = 0;
  float white_ = 0, pink_numerator_ = 0, pink_exponent_ = 0, sum_log_k_ = 0, sum_log_k2_ = 0;
  float prior_speech_ = 0.5f;
  bool no_gain_ = false, vad_mode_ = false, far_ = false, smooth_prior_ = true;
  float voice_probability_ = 0;
  const float* power_ = nullptr;
  float prior_floor_ = 0;
  const float* bin_floor_ = nullptr;
  std::array<int, 30> availability_{};
};

}  // namespace orvan::dorevi
