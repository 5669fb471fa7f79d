#include "dorevi/noise_suppressor.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr float kClassicFloor = 0.18f;           // about -15 dB
constexpr float kGateFloors[] = {0.25f, 0.125f, 0.063f};  // -12, -18, -24 dB
constexpr float kGateSnr = 4.0f;                 // 6 dB above the noise
constexpr float kDecisionDirected = 0.97f;
constexpr float kPowerSmoothing = 0.6f;
// The noise estimate falls quickly to a new minimum and rises slowly
// (about 1 dB a second at 10 ms chunks), faster during the first half second.
constexpr float kFallRate = 0.3f;
constexpr float kRise = 1.0023f;
constexpr int kStartChunks = 50;

}  // namespace

NoiseSuppressor::NoiseSuppressor(int chunk) : chunk_(chunk), window_(2 * chunk), bins_(0), fft_([&] {
      int n = 1;
      while (n < 2 * chunk) n *= 2;
      return n;
    }()) {
  bins_ = fft_.bins();
  win_.resize(static_cast<size_t>(window_));
  for (int i = 0; i < window_; ++i) win_[static_cast<size_t>(i)] = std::sqrt(0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / window_));
  history_.assign(static_cast<size_t>(window_), 0.0f);
  analysis_history_.assign(static_cast<size_t>(window_), 0.0f);
  frame_.assign(static_cast<size_t>(fft_.size()), 0.0f);
  overlap_.assign(static_cast<size_t>(fft_.size()), 0.0f);
  spec_.resize(static_cast<size_t>(bins_));
  analysis_spec_.resize(static_cast<size_t>(bins_));
  for (auto* v : {&noise_, &smoothed_, &previous_clean_}) v->assign(static_cast<size_t>(bins_), 0.0f);
  gain_.assign(static_cast<size_t>(bins_), 1.0f);
}

bool NoiseSuppressor::setMode(int mode) {
  if (mode < -1 || mode > 2) return false;
  mode_ = mode;
  return true;
}

void NoiseSuppressor::process(const float* analysis, const float* in, float* out) {
  // Silence before the first sound (a delay line filling) teaches nothing.
  if (chunks_ == 0) {
    bool silent = true;
    for (int i = 0; i < chunk_ && silent; ++i) silent = analysis[i] == 0.0f && in[i] == 0.0f;
    if (silent) {
      for (auto* h : {&history_, &analysis_history_}) {
        std::copy(h->begin() + chunk_, h->end(), h->begin());
        std::fill(h->end() - chunk_, h->end(), 0.0f);
      }
      std::copy_n(overlap_.begin(), chunk_, out);
      std::copy(overlap_.begin() + chunk_, overlap_.begin() + window_, overlap_.begin());
      std::fill(overlap_.begin() + window_ - chunk_, overlap_.begin() + window_, 0.0f);
      return;
    }
  }
  auto analyze = [&](std::vector<float>& history, const float* x, std::vector<Complex>& spec) {
    std::copy(history.begin() + chunk_, history.end(), history.begin());
    std::copy_n(x, chunk_, history.end() - chunk_);
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    for (int i = 0; i < window_; ++i) frame_[static_cast<size_t>(i)] = history[static_cast<size_t>(i)] * win_[static_cast<size_t>(i)];
    fft_.forward(frame_.data(), spec.data());
  };
  analyze(history_, in, spec_);
  analyze(analysis_history_, analysis, analysis_spec_);

  const bool starting = chunks_ < kStartChunks;
  float upper_sum = 0, noise_sum = 0;
  int upper_count = 0;
  for (int k = 0; k < bins_; ++k) {
    const size_t u = static_cast<size_t>(k);
    const float power = std::norm(analysis_spec_[u]);
    smoothed_[u] = chunks_ == 0 ? power : kPowerSmoothing * smoothed_[u] + (1 - kPowerSmoothing) * power;
    float& noise = noise_[u];
    if (starting) {
      // The first half second: the mean of what was heard.
      noise += (smoothed_[u] - noise) / static_cast<float>(chunks_ + 1);
    } else if (smoothed_[u] < noise) {
      noise += kFallRate * (smoothed_[u] - noise);
    } else {
      noise = std::min(smoothed_[u], noise * kRise);
    }
    noise = std::max(noise, 1e-3f);
    noise_sum += noise;
    const float post = power / noise;
    const float prior = kDecisionDirected * previous_clean_[u] / noise + (1 - kDecisionDirected) * std::max(post - 1.0f, 0.0f);
    float g;
    if (mode_ < 0) {
      g = std::max(prior / (1.0f + prior), kClassicFloor);
    } else {
      g = post > kGateSnr ? 1.0f : kGateFloors[mode_];
    }
    gain_[u] = g;
    previous_clean_[u] = g * g * power;
    if (k >= bins_ / 2) {
      upper_sum += g;
      ++upper_count;
    }
  }
  ++chunks_;
  upper_gain_ = upper_count ? upper_sum / static_cast<float>(upper_count) : 1.0f;
  noise_level_ = noise_sum / static_cast<float>(bins_) / static_cast<float>(window_);

  for (int k = 0; k < bins_; ++k) spec_[static_cast<size_t>(k)] *= gain_[static_cast<size_t>(k)];
  fft_.inverse(spec_.data(), frame_.data());
  // Square-root Hann at half overlap: analysis times synthesis adds to one.
  for (int i = 0; i < window_; ++i) overlap_[static_cast<size_t>(i)] += frame_[static_cast<size_t>(i)] * win_[static_cast<size_t>(i)];
  std::copy_n(overlap_.begin(), chunk_, out);
  std::copy(overlap_.begin() + chunk_, overlap_.begin() + window_, overlap_.begin());
  std::fill(overlap_.begin() + window_ - chunk_, overlap_.begin() + window_, 0.0f);
}

}  // namespace orvan::dorevi
