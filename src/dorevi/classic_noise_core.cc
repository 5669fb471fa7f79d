#include "dorevi/classic_noise_core.h"

#include <algorithm>
#include <cmath>

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kQuantileBlocks = 200;     // update count and counter period
constexpr float kQuantileUp = 0.25f, kQuantileDown = 0.75f;
constexpr float kDensityWidth = 0.01f;
constexpr int kFirstPinkBin = 5;
constexpr float kSnrSmoothing = 0.98f;   // decision-directed prior SNR
constexpr float kFeatureStep = 0.3f;
constexpr float kLrtAverageStep = 0.5f;
constexpr float kNoiseGamma = 0.9f, kSpeechGamma = 0.99f, kPauseProbability = 0.2f;
constexpr float kPauseStep = 0.05f;
constexpr float kProtectFreeze = 0.85f, kSpeechFreeze = 0.55f;
constexpr float kMildOverdrive = 1.0f, kMildBound = 0.8f;
constexpr float kAggressiveOverdrive = 1.25f, kAggressiveBound = 0.0625f;

float Clamp16(float v) { return std::clamp(v, -32768.0f, 32767.0f); }

}  // namespace

ClassicNoiseCore::ClassicNoiseCore(int rate_hz) {
  if (rate_hz != 8000 && rate_hz != 16000 && rate_hz != 32000 && rate_hz != 48000) return;
  ok_ = true;
  rate_ = rate_hz;
  block_ = rate_hz == 8000 ? 80 : 160;
  analysis_ = rate_hz == 8000 ? 128 : 256;
  rise_ = rate_hz == 8000 ? 48 : 96;
  bins_ = analysis_ / 2 + 1;
  for (int n = 0; n < analysis_; ++n) {
    float w = 1.0f;
    if (n < rise_) {
      w = static_cast<float>(std::sin(kPi * n / (2.0 * rise_)));
    } else if (n >= analysis_ - rise_) {
      w = static_cast<float>(std::sin(kPi * (analysis_ - n) / (2.0 * rise_)));
    }
    window_[static_cast<size_t>(n)] = w;
  }
  // One transform of zeros with ip[0] = 0 fills Ooura's tables.
  ip_[0] = 0;
  work_.fill(0.0f);
  webrtc::WebRtc_rdft(static_cast<size_t>(analysis_), 1, work_.data(), ip_.data(), wfft_.data());
  for (int s = 0; s < 3; ++s) {
    density_[static_cast<size_t>(s)].fill(0.3f);
    log_quantile_[static_cast<size_t>(s)].fill(8.0f);
  }
  counters_ = {66, 133, 200};
  smoothed_gain_.fill(1.0f);
  lrt_average_.fill(0.5f);
  for (int k = kFirstPinkBin; k < bins_; ++k) {
    const float lk = std::log(static_cast<float>(k));
    sum_log_k_ += lk;
    sum_log_k2_ += lk * lk;
  }
  applyPolicy(false);
}

void ClassicNoiseCore::applyPolicy(bool aggressive) {
  aggressive_ = aggressive;
  overdrive_ = aggressive ? kAggressiveOverdrive : kMildOverdrive;
  denoise_bound_ = aggressive ? kAggressiveBound : kMildBound;
  gain_map_ = aggressive;
}

void ClassicNoiseCore::setMeta(bool far_active, float protect_level, float speech_level) {
  far_active_ = far_active;
  protect_level_ = protect_level;
  speech_level_ = speech_level;
}

void ClassicNoiseCore::shiftIn(Buffer& buffer, const float* x) const {
  std::copy(buffer.begin() + block_, buffer.end(), buffer.begin());
  float* tail = buffer.data() + kMaxAnalysis - block_;
  for (int i = 0; i < block_; ++i) tail[i] = x ? x[i] : 0.0f;
}

float ClassicNoiseCore::windowed(const Buffer& buffer) {
  const float* src = buffer.data() + kMaxAnalysis - analysis_;
  float energy = 0;
  for (int n = 0; n < analysis_; ++n) {
    const float v = window_[static_cast<size_t>(n)] * src[n];
    work_[static_cast<size_t>(n)] = v;
    energy += v * v;
  }
  return energy;
}

void ClassicNoiseCore::transform() {
  webrtc::WebRtc_rdft(static_cast<size_t>(analysis_), 1, work_.data(), ip_.data(), wfft_.data());
  const int last = bins_ - 1;
  real_[0] = work_[0];
  imag_[0] = 0;
  real_[static_cast<size_t>(last)] = work_[1];
  imag_[static_cast<size_t>(last)] = 0;
  for (int k = 1; k < last; ++k) {
    real_[static_cast<size_t>(k)] = work_[static_cast<size_t>(2 * k)];
    imag_[static_cast<size_t>(k)] = work_[static_cast<size_t>(2 * k + 1)];
  }
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    magn_[i] = std::sqrt(real_[i] * real_[i] + imag_[i] * imag_[i]) + 1.0f;
  }
}

void ClassicNoiseCore::estimateQuantile() {
  if (updates_ < kQuantileBlocks) ++updates_;
  for (int s = 0; s < 3; ++s) {
    int& c = counters_[static_cast<size_t>(s)];
    const float step = 1.0f / static_cast<float>(c + 1);
    auto& lq = log_quantile_[static_cast<size_t>(s)];
    auto& density = density_[static_cast<size_t>(s)];
    for (int k = 0; k < bins_; ++k) {
      const size_t i = static_cast<size_t>(k);
      const float lmagn = std::log(magn_[i]);
      const float delta = density[i] > 1.0f ? 40.0f / density[i] : 40.0f;
      if (lmagn > lq[i]) {
        lq[i] += kQuantileUp * delta * step;
      } else {
        lq[i] -= kQuantileDown * delta * step;
      }
      if (std::fabs(lmagn - lq[i]) < kDensityWidth) {
        density[i] = (static_cast<float>(c) * density[i] + 50.0f) * step;
      }
    }
    if (c >= kQuantileBlocks) {
      c = 0;
      if (updates_ == kQuantileBlocks) {
        for (int k = 0; k < bins_; ++k) quantile_[static_cast<size_t>(k)] = std::exp(lq[static_cast<size_t>(k)]);
      }
    }
    ++c;
  }
  if (updates_ < kQuantileBlocks) {
    for (int k = 0; k < bins_; ++k) quantile_[static_cast<size_t>(k)] = std::exp(log_quantile_[2][static_cast<size_t>(k)]);
  }
}

void ClassicNoiseCore::startupModel(float magnitude_sum) {
  const float bf = static_cast<float>(block_index_);
  const float m = static_cast<float>(bins_);
  white_ += magnitude_sum / m * overdrive_;
  const float count = static_cast<float>(bins_ - kFirstPinkBin);
  const float det = sum_log_k2_ * count - sum_log_k_ * sum_log_k_;
  pink_numerator_ += std::max(0.0f, (sum_log_k2_ * sum_log_magn_ - sum_log_k_ * sum_log_k_magn_) / det);
  pink_exponent_ += std::clamp((sum_log_k_ * sum_log_magn_ - count * sum_log_k_magn_) / det, 0.0f, 1.0f);
  const float frames = bf + 1.0f;
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    if (pink_exponent_ > 0) {
      const float num = std::exp(pink_numerator_ / frames) * frames;
      parametric_[i] = num / std::pow(static_cast<float>(std::max(k, kFirstPinkBin)), pink_exponent_ / frames);
    } else {
      parametric_[i] = white_;
    }
    const float l1 = static_cast<float>(kStartupBlocks);
    noise_[i] = (noise_[i] * bf + parametric_[i] * (l1 - bf) / frames) / l1;
  }
}

void ClassicNoiseCore::analyze(const float* analysis1, const float* analysis2) {
  shiftIn(analysis_buf_, analysis1);
  shiftIn(analysis2_buf_, analysis2);
  const float e2 = windowed(analysis2_buf_);
  const float e1 = windowed(analysis_buf_);  // work_ keeps signal 1
  if (std::min(e1, e2) < 10.0f) {
    signal_energy_ = 0;
    return;
  }
  ++block_index_;
  const int bi = block_index_;
  const float bf = static_cast<float>(bi);
  transform();
  const float m = static_cast<float>(bins_);

  float energy = 0, magnitude_sum = 0;
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    energy += real_[i] * real_[i] + imag_[i] * imag_[i];
    magnitude_sum += magn_[i];
  }
  signal_energy_ = energy / m;
  if (bi < kStartupBlocks) {
    sum_log_magn_ = 0;
    sum_log_k_magn_ = 0;
    for (int k = kFirstPinkBin; k < bins_; ++k) {
      const float lm = std::log(magn_[static_cast<size_t>(k)]);
      sum_log_magn_ += lm;
      sum_log_k_magn_ += std::log(static_cast<float>(k)) * lm;
    }
  }

  estimateQuantile();
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    noise_[i] = std::min(quantile_[i], magn_[i]);
  }
  if (bi < kStartupBlocks) startupModel(magnitude_sum);
  if (bi < kLongStartupBlocks) difference_norm_ = (difference_norm_ * bf + signal_energy_) / (bf + 1.0f);

  // SNRs: decision-directed prior from the last chunk's clean estimate.
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    const float previous = prev_analysed_[i] / (prev_noise_[i] + 0.0001f) * smoothed_gain_[i];
    post_[i] = magn_[i] > noise_[i] ? magn_[i] / (noise_[i] + 0.0001f) - 1.0f : 0.0f;
    prior_[i] = kSnrSmoothing * previous + (1.0f - kSnrSmoothing) * post_[i];
  }

  // Spectral flatness.
  {
    float log_sum = 0;
    bool positive = true;
    for (int k = 1; k < bins_; ++k) {
      const float v = magn_[static_cast<size_t>(k)];
      if (v <= 0) {
        positive = false;
        break;
      }
      log_sum += std::log(v);
    }
    if (!positive) {
      flatness_ -= kFeatureStep * flatness_;
    } else {
      const float ratio = std::exp(log_sum / m) / ((magnitude_sum - magn_[0]) / m);
      flatness_ += kFeatureStep * (ratio - flatness_);
    }
  }
  // Spectral difference against the pause spectrum.
  {
    float mean_m = 0, mean_p = 0;
    for (int k = 0; k < bins_; ++k) {
      mean_m += magn_[static_cast<size_t>(k)];
      mean_p += pause_average_[static_cast<size_t>(k)];
    }
    mean_m /= m;
    mean_p /= m;
    float var_m = 0, var_p = 0, cov = 0;
    for (int k = 0; k < bins_; ++k) {
      const float dm = magn_[static_cast<size_t>(k)] - mean_m, dp = pause_average_[static_cast<size_t>(k)] - mean_p;
      var_m += dm * dm;
      var_p += dp * dp;
      cov += dm * dp;
    }
    var_m /= m;
    var_p /= m;
    cov /= m;
    window_energy_ += signal_energy_;
    const float value = (var_m - cov * cov / (var_p + 0.0001f)) / (difference_norm_ + 0.0001f);
    difference_ += kFeatureStep * (value - difference_);
  }
  // Thresholds relearned at the end of every window (with last chunk's ratio).
  if (features_.addFrame(lrt_, flatness_, difference_)) {
    difference_norm_ = 0.5f * (window_energy_ / static_cast<float>(kLearningWindow) + difference_norm_);
    window_energy_ = 0;
  }
  // Likelihood ratio and speech probabilities.
  float lrt_sum = 0;
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    const float t = 1.0f + 2.0f * prior_[i];
    lrt_average_[i] +=
        kLrtAverageStep * ((post_[i] + 1.0f) * 2.0f * prior_[i] / (t + 0.0001f) - std::log(t) - lrt_average_[i]);
    lrt_sum += lrt_average_[i];
  }
  lrt_ = lrt_sum / m;
  prior_speech_ = features_.stepPrior(prior_speech_, lrt_, flatness_, difference_);
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    speech_probability_[i] =
        1.0f / (1.0f + (1.0f - prior_speech_) / (prior_speech_ + 0.0001f) * std::exp(-lrt_average_[i]));
  }
  // Noise update weighted by the speech probability; the pause spectrum
  // follows the bins that are likely noise.
  float gamma = kNoiseGamma;
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    const float p = speech_probability_[i];
    const float blend = (1.0f - p) * magn_[i] + p * prev_noise_[i];
    const float tmp = gamma * prev_noise_[i] + (1.0f - gamma) * blend;
    const float next = p > kPauseProbability ? kSpeechGamma : kNoiseGamma;
    if (p < kPauseProbability) pause_average_[i] += kPauseStep * (magn_[i] - pause_average_[i]);
    noise_[i] = next == gamma ? tmp : std::min(tmp, next * prev_noise_[i] + (1.0f - next) * blend);
    gamma = next;
  }
  // Echo or speech: the estimate holds still.
  if (protect_level_ > kProtectFreeze || speech_level_ > kSpeechFreeze || far_active_) noise_ = prev_noise_;
  prev_analysed_ = magn_;
}

void ClassicNoiseCore::passThrough(int bands, float* const* out_bands) {
  for (int i = 0; i < block_; ++i) out_bands[0][i] = Clamp16(synthesis_buf_[static_cast<size_t>(i)]);
  shiftIn(synthesis_buf_, nullptr);
  for (int b = 1; b < bands; ++b) {
    for (int i = 0; i < block_; ++i) {
      out_bands[b][i] = Clamp16(upper_buf_[static_cast<size_t>(b - 1)][static_cast<size_t>(kMaxAnalysis - analysis_ + i)]);
    }
  }
}

void ClassicNoiseCore::process(const float* const* in_bands, int bands, float* const* out_bands) {
  bands = std::clamp(bands, 1, 1 + kMaxUpper);
  applyPolicy(protect_level_ < kProtectFreeze);
  shiftIn(process_buf_, in_bands[0]);
  for (int b = 1; b < bands; ++b) shiftIn(upper_buf_[static_cast<size_t>(b - 1)], in_bands[b]);
  const float energy1 = windowed(process_buf_);
  if (energy1 == 0 || signal_energy_ == 0) {
    time_factor_ = 1.0f;
    passThrough(bands, out_bands);
    return;
  }
  transform();
  const int bi = block_index_;
  const float bf = static_cast<float>(bi);
  if (bi < kStartupBlocks) {
    for (int k = 0; k < bins_; ++k) initial_magnitude_[static_cast<size_t>(k)] += magn_[static_cast<size_t>(k)];
  }
  for (int k = 0; k < bins_; ++k) {
    const size_t i = static_cast<size_t>(k);
    const float previous = prev_processed_[i] / (prev_noise_[i] + 0.0001f) * smoothed_gain_[i];
    const float current = magn_[i] > noise_[i] ? magn_[i] / (noise_[i] + 0.0001f) - 1.0f : 0.0f;
    const float prior = kSnrSmoothing * previous + (1.0f - kSnrSmoothing) * current;
    float g = std::clamp(prior / (overdrive_ + prior), denoise_bound_, 1.0f);
    if (bi < kStartupBlocks) {
      const float t = std::clamp((initial_magnitude_[i] - overdrive_ * parametric_[i]) /
                                     (initial_magnitude_[i] + 0.0001f),
                                 denoise_bound_, 1.0f);
      g = (g * bf + t * (kStartupBlocks - bf)) / kStartupBlocks;
    }
    smoothed_gain_[i] = g;
    real_[i] *= g;
    imag_[i] *= g;
  }
  prev_processed_ = magn_;
  prev_noise_ = noise_;

  // Back to time: Ooura's packed layout, scaled by 2/N.
  const int last = bins_ - 1;
  work_[0] = real_[0];
  work_[1] = real_[static_cast<size_t>(last)];
  for (int k = 1; k < last; ++k) {
    work_[static_cast<size_t>(2 * k)] = real_[static_cast<size_t>(k)];
    work_[static_cast<size_t>(2 * k + 1)] = imag_[static_cast<size_t>(k)];
  }
  webrtc::WebRtc_rdft(static_cast<size_t>(analysis_), -1, work_.data(), ip_.data(), wfft_.data());
  const float scale = 2.0f / static_cast<float>(analysis_);
  float energy2 = 0;
  for (int n = 0; n < analysis_; ++n) {
    work_[static_cast<size_t>(n)] *= scale;
    energy2 += work_[static_cast<size_t>(n)] * work_[static_cast<size_t>(n)];
  }
  // The aggressive policy lifts what looks like speech and lowers the rest.
  time_factor_ = 1.0f;
  if (gain_map_ && bi > kLongStartupBlocks) {
    const float gain = std::sqrt(energy2 / (energy1 + 1.0f));
    float factor1 = 1.0f, factor2 = 1.0f;
    if (gain > 0.5f) {
      factor1 = 1.0f + 1.3f * (gain - 0.5f);
      if (gain * factor1 > 1.0f) factor1 = 1.0f / gain;
    }
    if (gain < 0.5f) factor2 = 1.0f - 0.3f * (0.5f - std::max(gain, denoise_bound_));
    time_factor_ = prior_speech_ * factor1 + (1.0f - prior_speech_) * factor2;
  }
  float* synth = synthesis_buf_.data() + kMaxAnalysis - analysis_;
  for (int n = 0; n < analysis_; ++n) {
    synth[n] += time_factor_ * window_[static_cast<size_t>(n)] * work_[static_cast<size_t>(n)];
  }
  for (int i = 0; i < block_; ++i) out_bands[0][i] = Clamp16(synth[i]);
  shiftIn(synthesis_buf_, nullptr);

  // Upper bands: one gain from the top quarter of the lowest band.
  {
    const int width = bins_ / 4;
    float p = 0, gbar = 0, processed = 0, analysed = 0;
    for (int k = bins_ - width - 1; k < bins_ - 1; ++k) {
      p += speech_probability_[static_cast<size_t>(k)];
      gbar += smoothed_gain_[static_cast<size_t>(k)];
    }
    for (int k = 0; k < bins_; ++k) {
      processed += prev_processed_[static_cast<size_t>(k)];
      analysed += prev_analysed_[static_cast<size_t>(k)];
    }
    p = p / static_cast<float>(width) * (processed / analysed);
    gbar /= static_cast<float>(width);
    const float mapped = 0.5f * (1.0f + std::tanh(2.0f * p - 1.0f));
    const float gain = p >= 0.5f ? 0.25f * mapped + 0.75f * gbar : 0.5f * mapped + 0.5f * gbar;
    upper_gain_ = std::clamp(gain, denoise_bound_, 1.0f);
  }
  {
    for (int b = 1; b < bands; ++b) {
      const float* src = upper_buf_[static_cast<size_t>(b - 1)].data() + kMaxAnalysis - analysis_;
      for (int i = 0; i < block_; ++i) out_bands[b][i] = Clamp16(upper_gain_ * src[i]);
    }
  }
}

}  // namespace orvan::dorevi
