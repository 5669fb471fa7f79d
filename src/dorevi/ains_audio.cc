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
// Hann windows at a third of their length overlap-add to 9/8.
constexpr float kOverlapScale = 8.0f / 9.0f;
// The 8-16 kHz band's exponent on h grows by this per bin (2/513): from h
// at 8 kHz to about h^3 at 16 kHz.
constexpr float kBandOneSlope = 0.0038986355f;
constexpr float kMinGain = 0.008f;
// The top quarter of the low band sets the gain above it.
constexpr int kTopFrom = 384, kTopTo = 512;

}  // namespace

MaskedFraming::MaskedFraming(int scale)
    : scale_(std::max(1, scale)), frame_(kFrame * scale_), hop_(kHop * scale_), fft_(kFft * scale_) {
  window_.resize(static_cast<size_t>(frame_));
  for (int i = 0; i < frame_; ++i) {
    window_[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / frame_));
  }
  collector_.reserve(static_cast<size_t>(hop_));
  clear();
}

void MaskedFraming::clear() {
  analysis_.assign(static_cast<size_t>(frame_), 0.0f);
  collector_.clear();
  padded_.assign(static_cast<size_t>(fft_.size()), 0.0f);
  resynth_.assign(static_cast<size_t>(fft_.size()), 0.0f);
  ola_.assign(static_cast<size_t>(frame_), 0.0f);
  for (auto& spectrum : ring_) spectrum.assign(static_cast<size_t>(fft_.bins()), Complex());
  masked_.assign(static_cast<size_t>(fft_.bins()), Complex());
  queue_.assign(static_cast<size_t>(kInitialQueue * scale_), 0.0f);
  frames_ = 0;
}

void MaskedFraming::shiftIn() {
  std::copy(analysis_.begin() + hop_, analysis_.end(), analysis_.begin());
  std::copy(collector_.begin(), collector_.end(), analysis_.end() - hop_);
  collector_.clear();
}

void MaskedFraming::skip() { shiftIn(); }

const std::vector<Complex>& MaskedFraming::analyze() {
  shiftIn();
  for (size_t i = 0; i < analysis_.size(); ++i) padded_[i] = analysis_[i] * window_[i];
  std::vector<Complex>& current = ring_[static_cast<size_t>(frames_ % 3)];
  fft_.forward(padded_.data(), current.data());
  return current;
}

void MaskedFraming::resynthesize(const float* gains) {
  const std::vector<Complex>& delayed = ring_[static_cast<size_t>((frames_ + 1) % 3)];
  for (size_t k = 0; k < masked_.size(); ++k) masked_[k] = delayed[k] * gains[k];
  fft_.inverse(masked_.data(), resynth_.data());
  for (int i = 0; i < frame_; ++i) ola_[static_cast<size_t>(i)] += resynth_[static_cast<size_t>(i)] * window_[static_cast<size_t>(i)];
  for (int i = 0; i < hop_; ++i) queue_.push_back(ola_[static_cast<size_t>(i)] * kOverlapScale);
  std::copy(ola_.begin() + hop_, ola_.end(), ola_.begin());
  std::fill(ola_.end() - hop_, ola_.end(), 0.0f);
  ++frames_;
}

int MaskedFraming::deliver(float* out, int n) {
  if (static_cast<int>(queue_.size()) < n) return -1;
  std::copy_n(queue_.begin(), n, out);
  queue_.erase(queue_.begin(), queue_.begin() + n);
  return 0;
}

std::unique_ptr<NeuralNoiseSuppressor> NeuralNoiseSuppressor::Create(const void* model, size_t bytes) {
  auto engine = AinsEngine::Create(model, bytes);
  if (!engine) return nullptr;
  return std::unique_ptr<NeuralNoiseSuppressor>(new NeuralNoiseSuppressor(std::move(engine)));
}

std::unique_ptr<NeuralNoiseSuppressor> NeuralNoiseSuppressor::CreateFollower() {
  return std::unique_ptr<NeuralNoiseSuppressor>(new NeuralNoiseSuppressor(nullptr));
}

NeuralNoiseSuppressor::NeuralNoiseSuppressor(std::unique_ptr<AinsEngine> engine)
    : engine_(std::move(engine)), main_(1) {
  if (engine_) {
    for (auto& r : refs_) r = std::make_unique<MaskedFraming>(1);
  }
  // A gentle lift of the upper bins.
  weight_.assign(kBins, 1.0f);
  for (int k = 103; k <= 320; ++k) weight_[static_cast<size_t>(k)] = 1.0f + static_cast<float>(k - 103) * 0.00055045873f;
  for (int k = 321; k < kBins; ++k) weight_[static_cast<size_t>(k)] = 1.12f;
  clear();
}

void NeuralNoiseSuppressor::setUpperFactor(int factor) {
  bands_.clear();
  upper_ = factor == 2 || factor == 3 ? std::make_unique<MaskedFraming>(factor) : nullptr;
  clear();
}

void NeuralNoiseSuppressor::setUpperBands(int count) {
  upper_.reset();
  bands_.clear();
  for (int b = 0; b < std::clamp(count, 0, 2); ++b) bands_.push_back(std::make_unique<MaskedFraming>(1));
  clear();
}

void NeuralNoiseSuppressor::maskBands(const std::vector<float>& band_one, float h) {
  if (bands_.empty()) return;
  // The band's DC and Nyquist bins are 0.
  std::fill(band_two_gains_.begin() + 1, band_two_gains_.end() - 1, h);
  for (size_t b = 0; b < bands_.size(); ++b) {
    bands_[b]->analyze();
    bands_[b]->resynthesize(b == 0 ? band_one.data() : band_two_gains_.data());
  }
}

void NeuralNoiseSuppressor::pushBands(const float* const* upper, int i) {
  for (size_t b = 0; b < bands_.size(); ++b) {
    // The 8-16 kHz band comes out of the split turned round: every other
    // sample negated turns it back (bin k is then 8 kHz + k bins).
    const float x = upper[b][i];
    bands_[b]->push(b == 0 && i % 2 == 1 ? -x : x);
  }
}

int NeuralNoiseSuppressor::deliverBands(float* const* upper_out) {
  for (size_t b = 0; b < bands_.size(); ++b) {
    if (bands_[b]->deliver(upper_out[b], kNeuralNoiseChunk) != 0) return -1;
    if (b == 0) {
      for (int i = 1; i < kNeuralNoiseChunk; i += 2) upper_out[b][i] = -upper_out[b][i];
    }
  }
  return 0;
}

void NeuralNoiseSuppressor::clear() {
  if (engine_) engine_->clear();
  main_.clear();
  if (upper_) upper_->clear();
  for (auto& b : bands_) b->clear();
  band_one_gains_.assign(kBins, 1.0f);
  band_two_gains_.assign(kBins, 1.0f);
  band_one_gains_.front() = band_one_gains_.back() = 0.0f;
  band_two_gains_.front() = band_two_gains_.back() = 0.0f;
  for (auto& r : refs_) {
    if (r) r->clear();
  }
  statistics_ = std::make_unique<NeuralNoiseStatistics>();
  masks_.assign(kBins, 0.0f);
  caps_.assign(kBins, 1.0f);
  noisy_mag_.assign(kBins, 0.0f);
  ref_mag_.assign(kBins, 0.0f);
  features_.assign(kBins, 0.0f);
  network_out_.assign(2 * kBins, 0.0f);
  smoothed_.assign(kBins, 1.0f);
  gains_.assign(kBins, 1.0f);
  smoothed_top_ = 1.0f;
  upper_gain_ = 1.0f;
  upper_gains_.assign(upper_ ? static_cast<size_t>(upper_->bins()) : 0, 1.0f);
}

bool NeuralNoiseSuppressor::frame(int mode) {
  const std::vector<Complex>& current = main_.analyze();
  for (size_t k = 0; k < kBins; ++k) features_[k] = std::log(std::norm(current[k]) * kFullScale + 1e-20f);
  bool references_finite = true;
  if (mode == 2) {
    // The references are the quieter of the two at each bin.
    std::fill(ref_mag_.begin(), ref_mag_.end(), std::numeric_limits<float>::max());
    for (auto& r : refs_) {
      const std::vector<Complex>& spectrum = r->analyze();
      for (size_t k = 0; k < kBins; ++k) ref_mag_[k] = std::min(ref_mag_[k], std::abs(spectrum[k]));
    }
    for (float v : ref_mag_) references_finite &= std::isfinite(v);
  } else {
    // The references' windows keep in step for a later switch to mode 2.
    for (auto& r : refs_) r->skip();
  }
  // Unusual references make the band model add in a fixed order.
  const bool banded = upper_ || !bands_.empty();
  if (banded) engine_->setOrderedAccumulation(!references_finite);
  // A failed run keeps the last gains, so the frames stay in step.
  const bool ran = engine_->execute(features_.data(), network_out_.data()) == 0;
  for (size_t k = 0; ran && k < kBins; ++k) {
    const float a = network_out_[k], b = network_out_[kBins + k];
    masks_[k] = std::min(std::sqrt(a * a + b * b + 1e-20f), 1.0f);
  }
  if (ran && mode == 2) {
    // The mask may not keep more than the noise statistics allow. With
    // bands above, they judge the spectrum the gains are about to mask.
    const std::vector<Complex>& judged = banded ? main_.delayed() : current;
    for (size_t k = 0; k < kBins; ++k) noisy_mag_[k] = std::abs(judged[k]);
    statistics_->process(noisy_mag_.data(), ref_mag_.data(), masks_.data(), caps_.data());
    for (size_t k = 0; k < kBins; ++k) masks_[k] = std::min(masks_[k], caps_[k]);
  }
  for (size_t k = 0; ran && k < kBins; ++k) {
    const float m = masks_[k];
    float& s = k + 1 < kBins ? smoothed_[k] : smoothed_top_;
    s = m >= s ? 0.9f * m + 0.1f * s : 0.85f * m + 0.15f * s;
    const float x = std::clamp((s - 0.01f) / 0.89f, 0.0f, 1.0f);
    gains_[k] = std::clamp(weight_[k] * (0.01f + 0.99f * x), kMinGain, 1.0f);
  }
  gains_[0] = 0.0f;
  gains_[kBins - 1] = 0.0f;
  float top = 0;
  for (int k = kTopFrom; k < kTopTo; ++k) top += gains_[static_cast<size_t>(k)];
  top /= static_cast<float>(kTopTo - kTopFrom);
  const float t = (std::tanh(2 * top - 1) + 1) / 2;
  upper_gain_ = std::clamp(top >= 0.5f ? 0.75f * top + 0.25f * t : 0.5f * top + 0.5f * t, kMinGain, 1.0f);
  if (upper_ || !bands_.empty()) upperGainsFromH();
  return ran;
}

void NeuralNoiseSuppressor::upperGainsFromH() {
  // Below 8 kHz the upper part holds only what the split's lower band
  // leaves near its edge: it gets the low band's gains, so the two parts
  // of a bin are masked alike. Each band's DC and Nyquist bins are 0.
  const size_t band = kBins - 1;  // 512 bins per 8 kHz
  const float exponent = std::min(std::log10(upper_gain_ + 1e-20f), 0.0f);
  for (size_t k = 1; k < band; ++k) {
    band_one_gains_[k] =
        std::clamp(std::pow(10.0f, exponent * (1.0f + kBandOneSlope * static_cast<float>(k))), kMinGain, 1.0f);
  }
  if (!upper_) return;
  std::copy(gains_.begin(), gains_.begin() + static_cast<long>(band), upper_gains_.begin());
  upper_gains_[band] = 0.0f;
  std::copy(band_one_gains_.begin() + 1, band_one_gains_.end() - 1, upper_gains_.begin() + static_cast<long>(band) + 1);
  upper_gains_[2 * band] = 0.0f;
  if (upper_gains_.size() > 2 * band + 1) {
    std::fill(upper_gains_.begin() + static_cast<long>(2 * band) + 1, upper_gains_.end() - 1, upper_gain_);
    upper_gains_.back() = 0.0f;
  }
}

template <typename OnSample, typename OnFrame>
int NeuralNoiseSuppressor::run(const float* noisy, float* out, const float* upper, float* upper_out,
                               OnSample&& on_sample, OnFrame&& on_frame) {
  const int f = upper_ ? upper_->scale() : 0;
  if (!noisy || !out || (upper_ && (!upper || !upper_out))) return -1;
  bool failed = false;
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    const bool full = main_.push(noisy[i]);
    on_sample(i);
    for (int j = 0; j < f; ++j) upper_->push(upper[i * f + j]);
    if (full) failed |= !on_frame();
  }
  // The queues are drained even when a frame failed: the delay stays put.
  if (main_.deliver(out, kNeuralNoiseChunk) != 0) return -1;
  if (upper_ && upper_->deliver(upper_out, kNeuralNoiseChunk * f) != 0) return -1;
  return failed ? -1 : 0;
}

int NeuralNoiseSuppressor::process(const float* noisy, float* out, int mode, const float* reference1,
                                   const float* reference2, const float* upper, float* upper_out) {
  if (!engine_ || !noisy || mode < 1 || mode > 2) return -1;
  const float* refs[2] = {reference1 ? reference1 : noisy, reference2 ? reference2 : noisy};
  return run(
      noisy, out, upper, upper_out,
      [&](int i) {
        for (size_t r = 0; r < refs_.size(); ++r) refs_[r]->push(refs[r][i]);
      },
      [&] {
        const bool ran = frame(mode);
        main_.resynthesize(gains_.data());
        if (upper_) {
          upper_->analyze();
          upper_->resynthesize(upper_gains_.data());
        }
        return ran;
      });
}

int NeuralNoiseSuppressor::processBands(const float* noisy, float* out, int mode, const float* reference1,
                                        const float* reference2, const float* const* upper, float* const* upper_out) {
  if (bands_.empty() || !upper || !upper_out) return -1;
  for (size_t b = 0; b < bands_.size(); ++b) {
    if (!upper[b] || !upper_out[b]) return -1;
  }
  if (!engine_ || !noisy || !out || mode < 1 || mode > 2) return -1;
  const float* refs[2] = {reference1 ? reference1 : noisy, reference2 ? reference2 : noisy};
  bool failed = false;
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    const bool full = main_.push(noisy[i]);
    for (size_t r = 0; r < refs_.size(); ++r) refs_[r]->push(refs[r][i]);
    pushBands(upper, i);
    if (!full) continue;
    failed |= !frame(mode);
    main_.resynthesize(gains_.data());
    maskBands(band_one_gains_, upper_gain_);
  }
  // The queues are drained even when a frame failed: the delay stays put.
  if (main_.deliver(out, kNeuralNoiseChunk) != 0 || deliverBands(upper_out) != 0) return -1;
  return failed ? -1 : 0;
}

int NeuralNoiseSuppressor::followBands(const NeuralNoiseSuppressor& leader, const float* noisy, float* out,
                                       const float* const* upper, float* const* upper_out) {
  if (bands_.size() != leader.bands_.size() || bands_.empty() || !noisy || !out || !upper || !upper_out) return -1;
  for (size_t b = 0; b < bands_.size(); ++b) {
    if (!upper[b] || !upper_out[b]) return -1;
  }
  for (int i = 0; i < kNeuralNoiseChunk; ++i) {
    const bool full = main_.push(noisy[i]);
    pushBands(upper, i);
    if (!full) continue;
    main_.analyze();
    main_.resynthesize(leader.gains_.data());
    upper_gain_ = leader.upper_gain_;
    maskBands(leader.band_one_gains_, leader.upper_gain_);
  }
  if (main_.deliver(out, kNeuralNoiseChunk) != 0 || deliverBands(upper_out) != 0) return -1;
  return 0;
}

int NeuralNoiseSuppressor::follow(const NeuralNoiseSuppressor& leader, const float* noisy, float* out,
                                  const float* upper, float* upper_out) {
  if (upper_ && leader.upper_gains_.size() != static_cast<size_t>(upper_->bins())) return -1;
  return run(noisy, out, upper, upper_out, [](int) {}, [&] {
    main_.analyze();
    main_.resynthesize(leader.gains_.data());
    if (upper_) {
      upper_->analyze();
      upper_->resynthesize(leader.upper_gains_.data());
    }
    upper_gain_ = leader.upper_gain_;
    return true;
  });
}

}  // namespace orvan::dorevi
