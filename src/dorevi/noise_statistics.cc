#include "dorevi/noise_statistics.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr int kMaxBlockIndex = 99999999;
constexpr float kSpeechVoice = 0.55f;
constexpr float kPause = 0.2f;

}  // namespace

NoiseStatistics::NoiseStatistics(int bins, int hop, const NoiseStatisticsParams& params)
    : bins_(std::max(bins, kStartBand + 1)),
      hop_(std::max(hop, 1)),
      p_(params),
      window_(static_cast<int>(80000.0f / static_cast<float>(hop_) + 0.5f)),
      features_(window_) {
  const float ratio = static_cast<float>(hop_) / 160.0f;
  speech_gamma_ = std::pow(p_.speech_base, ratio);
  noise_gamma_ = std::pow(p_.noise_base, ratio);
  short_startup_ = std::max(1, static_cast<int>(static_cast<float>(p_.short_startup_samples) / hop_ + 0.5f));
  long_startup_ = std::max(1, static_cast<int>(static_cast<float>(p_.long_startup_samples) / hop_ + 0.5f));
  const size_t n = static_cast<size_t>(bins_);
  for (int s = 0; s < 3; ++s) {
    log_quantile_[s].assign(n, 8.0f);
    density_[s].assign(n, 0.3f);
    quantile_[s].assign(n, std::exp(8.0f));
  }
  counters_ = {long_startup_ / 3, 2 * long_startup_ / 3, long_startup_};
  for (auto* v : {&final_quantile_, &noise_, &gain_noise_, &prev_noise_, &prev_analysed_, &prev_processed_,
                  &pause_average_, &initial_magnitude_, &parametric_, &speech_probability_, &vad_noise_, &magn_,
                  &lmagn_, &prior_, &post_, &smoothed_prior_}) {
    v->assign(n, 0.0f);
  }
  smoothed_gain_.assign(n, 1.0f);
  lrt_average_.assign(n, 0.5f);
  log_k_.assign(n, 0.0f);
  for (int k = 1; k < bins_; ++k) log_k_[static_cast<size_t>(k)] = std::log(static_cast<float>(k));
  for (int k = kStartBand; k < bins_; ++k) {
    sum_log_k_ += log_k_[static_cast<size_t>(k)];
    sum_log_k2_ += log_k_[static_cast<size_t>(k)] * log_k_[static_cast<size_t>(k)];
  }
}

void NoiseStatistics::setVadMode(bool on) {
  vad_mode_ = on;
  availability_.fill(on ? -1 : 0);
}

void NoiseStatistics::process(const float* process, const float* analysis, float* gains_out) {
  const size_t n = static_cast<size_t>(bins_);
  const float bins_f = static_cast<float>(bins_);
  // 1. Magnitudes (never below 1) and energy.
  float magnitude_sum = 0, energy = 0;
  for (size_t k = 0; k < n; ++k) {
    magn_[k] = analysis[k] + 1.0f;
    lmagn_[k] = std::log(magn_[k]);
    magnitude_sum += magn_[k];
    energy += analysis[k] * analysis[k];
  }
  if (power_) {
    energy = 0;
    for (size_t k = 0; k < n; ++k) energy += power_[k];
  }
  signal_energy_ = energy / bins_f;
  // 2. Frame counters.
  if (block_ < kMaxBlockIndex) ++block_;
  if (updates_ < long_startup_) ++updates_;
  const int b = block_;
  const float bf = static_cast<float>(b);

  // 3. Three quantile trackers, staggered, handing over every period.
  for (int s = 0; s < 3; ++s) {
    int& c = counters_[static_cast<size_t>(s)];
    const float step = 1.0f / static_cast<float>(c + 1);
    for (size_t k = 0; k < n; ++k) {
      float& lq = log_quantile_[s][k];
      float& d = density_[s][k];
      const float delta = d > 1.0f ? 40.0f / d : 40.0f;
      if (lmagn_[k] > lq) {
        lq += p_.quantile * delta * step;
      } else {
        lq -= (1.0f - p_.quantile) * delta * step;
      }
      if (std::fabs(lmagn_[k] - lq) < 0.01f) d = (static_cast<float>(c) * d + 50.0f) * step;
      quantile_[s][k] = std::exp(lq);
    }
    if (c < long_startup_) {
      ++c;
    } else {
      c = 1;
      if (updates_ >= long_startup_) final_quantile_ = quantile_[s];
    }
  }
  if (updates_ < long_startup_) final_quantile_ = quantile_[2];
  // 4. This frame's noise.
  for (size_t k = 0; k < n; ++k) noise_[k] = std::min(final_quantile_[k], magn_[k]);

  // 5. Start-up: blend in a white or pink model fitted to the first frames.
  if (b < short_startup_) {
    const float count = static_cast<float>(bins_ - kStartBand);
    float s3 = 0, s4 = 0;
    for (int k = kStartBand; k < bins_; ++k) {
      s3 += lmagn_[static_cast<size_t>(k)];
      s4 += log_k_[static_cast<size_t>(k)] * lmagn_[static_cast<size_t>(k)];
    }
    const float det = sum_log_k2_ * count - sum_log_k_ * sum_log_k_;
    pink_numerator_ += std::max(0.0f, (sum_log_k2_ * s3 - sum_log_k_ * s4) / det);
    pink_exponent_ += std::clamp((sum_log_k_ * s3 - count * s4) / det, 0.0f, 1.0f);
    white_ += magnitude_sum / bins_f * p_.overdrive;
    const float frames = bf + 1.0f;
    for (size_t k = 0; k < n; ++k) {
      if (pink_exponent_ > 0) {
        const float num = std::exp(pink_numerator_ / frames) * frames;
        parametric_[k] = num / std::pow(std::max(static_cast<float>(k), 10.0f), pink_exponent_ / frames);
      } else {
        parametric_[k] = white_;
      }
    }
    const bool voice_out_of_range = vad_mode_ && (voice_probability_ < 0 || voice_probability_ > kSpeechVoice);
    if (!voice_out_of_range) {
      const float l1 = static_cast<float>(short_startup_);
      for (size_t k = 0; k < n; ++k) {
        noise_[k] = (noise_[k] * bf + parametric_[k] * (l1 - bf) / (bf + 1.0f)) / l1;
      }
    }
  }
  // 6. The difference feature's normaliser over the first frames.
  if (b < long_startup_) difference_norm_ = (signal_energy_ + difference_norm_ * bf) / (bf + 1.0f);

  // 7. SNRs for the analysis.
  for (size_t k = 0; k < n; ++k) {
    post_[k] = magn_[k] > noise_[k] ? magn_[k] / (noise_[k] + 0.0001f) - 1.0f : 0.0f;
    prior_[k] = 0.98f * (prev_analysed_[k] / (gain_noise_[k] + 0.0001f)) * smoothed_gain_[k] + 0.02f * post_[k];
  }
  // 8. Spectral flatness.
  {
    float log_sum = 0;
    for (size_t k = 1; k < n; ++k) log_sum += lmagn_[k];
    const float ratio = std::exp(log_sum / bins_f) / ((magnitude_sum - magn_[0]) / bins_f);
    flatness_ += 0.3f * (ratio - flatness_);
  }
  // 9. Spectral difference against the pause average.
  {
    float mean_m = 0, mean_p = 0;
    for (size_t k = 0; k < n; ++k) {
      mean_m += magn_[k];
      mean_p += pause_average_[k];
    }
    mean_m /= bins_f;
    mean_p /= bins_f;
    float var_m = 0, var_p = 0, cov = 0;
    for (size_t k = 0; k < n; ++k) {
      const float dm = magn_[k] - mean_m, dp = pause_average_[k] - mean_p;
      var_m += dm * dm;
      var_p += dp * dp;
      cov += dm * dp;
    }
    var_m /= bins_f;
    var_p /= bins_f;
    cov /= bins_f;
    window_energy_ += signal_energy_;
    const float value = (var_m - cov * cov / (var_p + 0.0001f)) / (difference_norm_ + 0.0001f);
    difference_ += 0.3f * (value - difference_);
  }
  // 10. Thresholds relearned every window.
  if (features_.addFrame(lrt_, flatness_, difference_)) {
    difference_norm_ = 0.5f * (difference_norm_ + window_energy_ / static_cast<float>(window_));
    window_energy_ = 0;
  }
  // 11. Likelihood ratio and speech probabilities.
  float lrt_sum = 0;
  for (size_t k = 0; k < n; ++k) {
    const float t = 1.0f + 2.0f * prior_[k];
    lrt_average_[k] += 0.5f * ((post_[k] + 1.0f) * 2.0f * prior_[k] / (t + 0.0001f) - std::log(t) - lrt_average_[k]);
    lrt_sum += lrt_average_[k];
  }
  lrt_ = lrt_sum / bins_f;
  prior_speech_ = std::max(features_.stepPrior(prior_speech_, lrt_, flatness_, difference_), prior_floor_);
  for (size_t k = 0; k < n; ++k) {
    float p = 1.0f / (1.0f + (1.0f - prior_speech_) / (prior_speech_ + 0.0001f) * std::exp(-lrt_average_[k]));
    if (bin_floor_) p = std::max(p, bin_floor_[k]);
    speech_probability_[k] = p;
  }

  // 12. Noise tracking.
  const float v = voice_probability_;
  if (vad_mode_) {
    const float a = v <= kSpeechVoice ? noise_gamma_ : speech_gamma_;
    for (size_t k = 0; k < n; ++k) {
      const float y = a * vad_noise_[k] + (1.0f - a) * ((1.0f - v) * magn_[k] + v * vad_noise_[k]);
      if (v < kSpeechVoice || y < vad_noise_[k]) vad_noise_[k] = y;
    }
  }
  float gamma = noise_gamma_;
  for (size_t k = 0; k < n; ++k) {
    const float p = speech_probability_[k];
    const float blend = (1.0f - p) * magn_[k] + p * prev_noise_[k];
    const float tmp = gamma * prev_noise_[k] + (1.0f - gamma) * blend;
    const float next = p > kPause ? speech_gamma_ : noise_gamma_;
    if (p < kPause) pause_average_[k] += 0.05f * (magn_[k] - pause_average_[k]);
    noise_[k] = next == gamma ? tmp : std::min(tmp, next * prev_noise_[k] + (1.0f - next) * blend);
    gamma = next;
  }
  if (vad_mode_ && (v > kSpeechVoice || far_)) noise_ = prev_noise_;
  prev_noise_ = noise_;
  if (vad_mode_) {
    std::copy(availability_.begin() + 1, availability_.end(), availability_.begin());
    availability_.back() = v >= 0 ? 1 : 0;
    int available = 0;
    for (int a : availability_) available += a;
    if (v >= 0 && available == 0) {
      prev_noise_ = vad_noise_;
    } else if (available == static_cast<int>(availability_.size())) {
      vad_noise_ = prev_noise_;
    }
  }
  prev_analysed_ = magn_;

  // 13. The gain.
  if (no_gain_) return;
  if (signal_energy_ != 0 && energy != 0) {
    const float floor = p_.gain_floor;
    for (size_t k = 0; k < n; ++k) {
      const float pm = process[k] + 1.0f;
      if (b < short_startup_) initial_magnitude_[k] += pm;
      const float scaled_noise = noise_[k] * p_.noise_scale;
      post_[k] = pm > scaled_noise ? std::max(pm / (scaled_noise + 0.0001f) - 1.0f, 0.0f) : 0.0f;
      prior_[k] =
          0.98f * smoothed_gain_[k] * (prev_processed_[k] / (gain_noise_[k] + 0.0001f)) + 0.02f * post_[k];
      prev_processed_[k] = pm;
    }
    smoothed_prior_ = prior_;
    if (smooth_prior_) {
      for (int k = 2; k + 2 < bins_; ++k) {
        const size_t u = static_cast<size_t>(k);
        smoothed_prior_[u] = 0.0312f * prior_[u - 2] + 0.2083f * prior_[u - 1] + 0.521f * prior_[u] +
                             0.2083f * prior_[u + 1] + 0.0312f * prior_[u + 2];
      }
    }
    const float l1 = static_cast<float>(short_startup_);
    for (size_t k = 0; k < n; ++k) {
      float g = std::clamp(smoothed_prior_[k] / (smoothed_prior_[k] + p_.overdrive), floor, 1.0f);
      if (b < short_startup_) {
        const float t = std::clamp((initial_magnitude_[k] - p_.overdrive * parametric_[k]) /
                                       (initial_magnitude_[k] + 0.0001f),
                                   floor, 1.0f);
        g = (g * bf + t * (l1 - bf)) / l1;
      }
      smoothed_gain_[k] = g;
    }
    gain_noise_ = noise_;
  }
  for (size_t k = 0; k < n; ++k) gains_out[k] = std::min(p_.output_scale * smoothed_gain_[k], 1.0f);
}

}  // namespace orvan::dorevi
