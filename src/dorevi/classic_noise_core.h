// The classic noise suppressor's core at 8 or 16 kHz (the lowest band at
// higher rates): a quantile noise estimate blended at start-up with a
// white or pink model, a speech probability from the likelihood ratio,
// spectral flatness and spectral difference (thresholds relearned every
// 500 chunks), a probability-weighted noise update, a decision-directed
// Wiener gain and, under the aggressive policy, a time-domain factor. The
// upper bands of 32 and 48 kHz get one gain from the top of the lowest
// band. Output is N - L samples (96 at 16 kHz) behind the input.
#pragma once

#include <array>
#include <cstddef>

#include "dorevi/speech_features.h"

namespace orvan::dorevi {

class ClassicNoiseCore {
 public:
  static constexpr int kMaxAnalysis = 256;
  static constexpr int kMaxBins = kMaxAnalysis / 2 + 1;
  static constexpr int kMaxUpper = 2;
  static constexpr int kStartupBlocks = 50;
  static constexpr int kLongStartupBlocks = 200;
  static constexpr int kLearningWindow = 500;

  // 8000, 16000, 32000 or 48000 (ok() tells).
  explicit ClassicNoiseCore(int rate_hz);
  bool ok() const { return ok_; }
  int blockLength() const { return block_; }
  int latency() const { return analysis_ - block_; }

  // Side values of the next chunk: the far end is active, how much to
  // protect the signal (0 always in this product) and the talker's
  // smoothed voice probability. They freeze the noise estimate and choose
  // the policy.
  void setMeta(bool far_active, float protect_level, float speech_level);

  // The analysis half: learns from two views of the chunk (null = zeros).
  void analyze(const float* analysis1, const float* analysis2);
  // The cleaning half, after analyze() of the same chunk: bands of
  // blockLength() samples (1..3).
  void process(const float* const* in_bands, int bands, float* const* out_bands);

  // State read by tests and by the noise statistics' users.
  int blockIndex() const { return block_index_; }
  bool aggressive() const { return aggressive_; }
  float priorSpeechProbability() const { return prior_speech_; }
  const float* noise() const { return noise_.data(); }
  const float* smoothedGain() const { return smoothed_gain_.data(); }
  int bins() const { return bins_; }
  float timeFactor() const { return time_factor_; }
  float upperGain() const { return upper_gain_; }
  float signalEnergy() const { return signal_energy_; }
  const SpeechFeatureModel& features() const { return features_; }

 private:
  using Buffer = std::array<float, kMaxAnalysis>;
  using Spectrum = std::array<float, kMaxBins>;

  void shiftIn(Buffer& buffer, const float* x) const;
  // Windowed copy of a buffer's last N samples into work_; returns its energy.
  float windowed(const Buffer& buffer);
  // Forward transform of work_ into real_, imag_ and magn_ (magnitudes + 1).
  void transform();
  void estimateQuantile();
  void startupModel(float magnitude_sum);
  void applyPolicy(bool aggressive);
  void passThrough(int bands, float* const* out_bands);

  bool ok_ = false;
  int rate_ = 0, block_ = 0, analysis_ = 0, bins_ = 0, rise_ = 0;
  std::array<float, kMaxAnalysis> window_{};
  Buffer analysis_buf_{}, analysis2_buf_{}, process_buf_{}, synthesis_buf_{};
  std::array<Buffer, kMaxUpper> upper_buf_{};
  // Quantile estimator.
  std::array<Spectrum, 3> density_{}, log_quantile_{};
  Spectrum quantile_{};
  std::array<int, 3> counters_{};
  int updates_ = 0;
  // Policy.
  bool aggressive_ = false;
  float overdrive_ = 1.0f, denoise_bound_ = 0.8f;
  bool gain_map_ = false;
  // Transform work areas (Ooura's tables).
  std::array<size_t, kMaxAnalysis / 2> ip_{};
  std::array<float, kMaxAnalysis / 2> wfft_{};
  std::array<float, kMaxAnalysis> work_{};
  Spectrum real_{}, imag_{}, magn_{};
  int block_index_ = -1;
  SpeechFeatureModel features_{kLearningWindow};
  Spectrum noise_{}, prev_noise_{}, prev_analysed_{}, prev_processed_{}, smoothed_gain_{}, lrt_average_{};
  Spectrum speech_probability_{}, pause_average_{}, initial_magnitude_{}, parametric_{}, post_{}, prior_{};
  float prior_speech_ = 0.5f;
  float flatness_ = 0.5f, lrt_ = 0.5f, difference_ = 0.5f, difference_norm_ = 0, window_energy_ = 0;
  float signal_energy_ = 0, white_ = 0, pink_numerator_ = 0, pink_exponent_ = 0;
  float sum_log_k_ = 0, sum_log_k2_ = 0, sum_log_magn_ = 0, sum_log_k_magn_ = 0;
  bool far_active_ = false;
  float protect_level_ = 0, speech_level_ = 0;
  float time_factor_ = 1.0f, upper_gain_ = 1.0f;
};

}  // namespace orvan::dorevi
