#include "dorevi/ains_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvan::dorevi {
namespace {

constexpr int kFrame = 768;
constexpr int kHop = 256;
constexpr int kFft = 1024;
constexpr int kBins = 513;
constexpr int kInitialQueue = 224;
constexpr double kPi = 3.14159265358979323846;
// 2^-30 turns 16-bit units into full scale.
constexpr float kFullScale = 1.0f / 1073741824.0f;

}  // namespace

std::unique_ptr<NeuralNoiseSuppressor> NeuralNoiseSuppressor::Create(const void* model, size_t bytes) {
  auto engine = AinsEngine::Create(model, bytes);
  if (!engine) return nullptr;
  return std::unique_ptr<NeuralNoiseSuppressor>(new NeuralNoiseSuppressor(std::move(engine)));
}

std::unique_ptr<NeuralNoiseSuppressor> NeuralNoiseSuppressor::CreateFollower() {
  return std::unique_ptr<NeuralNoiseSuppressor>(new NeuralNoiseSuppressor(nullptr));
}

NeuralNoiseSuppressor::NeuralNoiseSuppressor(std::unique_ptr<AinsEngine> engine)
    : engine_(std::move(engine)), fft_(kFft) {
  window_.resize(kFrame);
  for (int i = 0; i < kFrame; ++i) window_[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / kFrame));
  // A gentle lift of the upper bins.
  weight_.assign(kBins, 1.0f);
  for (int k = 103; k <= 320; ++k) weight_[static_cast<size_t>(k)] = 1.0f + static_cast<float>(k - 103) * 0.00055045873f;
  for (int k = 321; k < kBins; ++k) weight_[static_cast<size_t>(k)] = 1.12f;
  clear();
}

void NeuralNoiseSuppressor::clear() {
  if (engine_) engine_->clear();
  analysis_.assign(kFrame, 0.0f);
  collector_.clear();
  for (auto& r : ref_analysis_) r.assign(kFrame, 0.0f);
  for (auto& r : ref_collector_) r.clear();
  statistics_ = std::make_unique<NeuralNoiseStatistics>();
  masks_.assign(kBins, 0.0f);
  caps_.assign(kBins, 1.0f);
  noisy_mag_.assign(kBins, 0.0f);
  ref_mag_.assign(kBins, 0.0f);
  ref_spec_.assign(kBins, Complex());
  padded_.assign(kFft, 0.0f);
  resynth_.assign(kFft, 0.0f);
  ola_.assign(kFrame, 0.0f);
  features_.assign(kBins, 0.0f);
  network_out_.assign(2 * kBins, 0.0f);
  for (auto& spectrum : ring_) spectrum.assign(kBins, Complex());
  smoothed_.assign(kBins, 1.0f);
  gains_.assign(kBins, 1.0f);
  smoothed_top_ = 1.0f;
  queue_.assign(kInitialQueue, 0.0f);
  frames_ = 0;
  upper_gain_ = 1.0f;
}

void NeuralNoiseSuppressor::spectrum(std::vector<float>& analysis, const std::vector<float>& collected,
                                     std::vector<Complex>& out) {
  std::copy(analysis.begin() + kHop, analysis.end(), analysis.begin());
  std::copy(collected.begin(), collected.end(), analysis.end() - kHop);
  std::fill(padded_.begin(), padded_.end(), 0.0f);
  for (int i = 0; i < kFrame; ++i) padded_[static_cast<size_t>(i)] = analysis[static_cast<size_t>(i)] * window_[static_cast<size_t>(i)];
  fft_.forward(padded_.data(), out.data());
}

bool NeuralNoiseSuppressor::frame(int mode) {
  if (!engine_) return false;
  std::vector<Complex>& current = ring_[static_cast<size_t>(frames_ % 3)];
  spectrum(analysis_, collector_, current);
  for (size_t k = 0; k < kBins; ++k) features_[k] = std::log(std::norm(current[k]) * kFullScale + 1e-20f);
  // A failed run keeps the last gains, so the frames stay in step.
  const bool ran = engine_->execute(features_.data(), network_out_.data()) == 0;
  for (size_t k = 0; ran && k < kBins; ++k) {
    const float a = network_out_[k], b = network_out_[kBins + k];
    masks_[k] = std::min(std::sqrt(a * a + b * b + 1e-20f), 1.0f);
  }
  if (ran && mode == 2) {
    // The mask may not keep more than the noise statistics allow. The
    // references are the quieter of the two at each bin.
    for (size_t k = 0; k < kBins; ++k) {
      noisy_mag_[k] = std::abs(current[k]);
      ref_mag_[k] = std::numeric_limits<float>::max();
    }
    for (size_t r = 0; r < ref_analysis_.size(); ++r) {
      spectrum(ref_analysis_[r], ref_collector_[r], ref_spec_);
      for (size_t k = 0; k < kBins; ++k) ref_mag_[k] = std::min(ref_mag_[k], std::abs(ref_spec_[k]));
    }
    statistics_->process(noisy_mag_.data(), ref_mag_.data(), masks_.data(), caps_.data());
    for (size_t k = 0; k < kBins; ++k) masks_[k] = std::min(masks_[k], caps_[k]);
  } else {
    // The references' windows keep in step for a later switch to mode 2.
    for (size_t r = 0; r < ref_analysis_.size(); ++r) {
      std::copy(ref_analysis_[r].begin() + kHop, ref_analysis_[r].end(), ref_analysis_[r].begin());
      std::copy(ref_collector_[r].begin(), ref_collector_[r].end(), ref_analysis_[r].end() - kHop);
    }
  }
  for (size_t k = 0; ran && k < kBins; ++k) {
    const float m = masks_[k];
    float& s = k + 1 < kBins ? smoothed_[k] : smoothed_top_;
    s = m >= s ? 0.9f * m + 0.1f * s : 0.85f * m + 0.15f * s;
    const float x = std::clamp((s - 0.01f) / 0.89f, 0.0f, 1.0f);
    gains_[k] = std::clamp(weight_[k] * (0.01f + 0.99f * x), 0.008f, 1.0f);
  }
  gains_[0] = 0.0f;
  gains_[kBins - 1] = 0.0f;
  float top = 0;
  for (int k = 384; k < 512; ++k) top += gains_[static_cast<size_t>(k)];
  top /= 128.0f;
  const float t = (std::tanh(2 * top - 1) + 1) / 2;
  upper_gain_ = std::clamp(top >= 0.5f ? 0.75f * top + 0.25f * t : 0.5f * top + 0.5f * t, 0.008f, 1.0f);
  resynthesize(gains_);
  return ran;
}

void NeuralNoiseSuppressor::resynthesize(const std::vector<float>& gains) {
  // The spectrum of two frames earlier gets this frame's gains.
  delayed_ = ring_[static_cast<size_t>((frames_ + 1) % 3)];
  for (size_t k = 0; k < kBins; ++k) delayed_[k] *= gains[k];
  fft_.inverse(delayed_.data(), resynth_.data());
  for (int i = 0; i < kFrame; ++i) ola_[static_cast<size_t>(i)] += resynth_[static_cast<size_t>(i)] * window_[static_cast<size_t>(i)];
  for (int i = 0; i < kHop; ++i) queue_.push_back(ola_[static_cast<size_t>(i)] * (8.0f / 9.0f));
  std::copy(ola_.begin() + kHop, ola_.end(), ola_.begin());
  std::fill(ola_.end() - kHop, ola_.end(), 0.0f);
  ++frames_;
}

int NeuralNoiseSuppressor::deliver(float* out) {
  if (static_cast<int>(queue_.size()) < kNeuralNoiseChunk) return -1;
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    out[i] = queue_.front();
    queue_.pop_front();
  }
  return 0;
}

int NeuralNoiseSuppressor::follow(const NeuralNoiseSuppressor& leader, const float* noisy, float* out) {
  if (!noisy || !out) return -1;
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    collector_.push_back(noisy[i]);
    if (static_cast<int>(collector_.size()) == kHop) {
      spectrum(analysis_, collector_, ring_[static_cast<size_t>(frames_ % 3)]);
      resynthesize(leader.gains_);
      upper_gain_ = leader.upper_gain_;
      collector_.clear();
    }
  }
  return deliver(out);
}

int NeuralNoiseSuppressor::process(const float* noisy, float* out, int mode, const float* reference1,
                                   const float* reference2) {
  if (!noisy || !out || mode < 1 || mode > 2) return -1;
  const float* refs[2] = {reference1 ? reference1 : noisy, reference2 ? reference2 : noisy};
  bool failed = false;
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    collector_.push_back(noisy[i]);
    for (size_t r = 0; r < 2; ++r) ref_collector_[r].push_back(refs[r][i]);
    if (static_cast<int>(collector_.size()) == kHop) {
      failed |= !frame(mode);
      collector_.clear();
      for (auto& c : ref_collector_) c.clear();
    }
  }
  return failed ? -1 : deliver(out);
}

}  // namespace orvan::dorevi
