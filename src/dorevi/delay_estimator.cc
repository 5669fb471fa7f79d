#include "dorevi/delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr int kAnalysisRateHz = 4000;
constexpr int kWindowMs = 512;
constexpr int kHopMs = 128;
constexpr float kSmoothing = 0.7f;
// A peak must stand this far above the correlation's spread.
constexpr float kPeakOverSpread = 7.0f;
constexpr float kEarlyPeakFraction = 0.5f;
constexpr int kReflectionsLags = 30 * kAnalysisRateHz / 1000;
// Two updates agree when their lags differ by at most this (2 ms).
constexpr int kAgreementLags = 8;
// An accepted delay moves only for a change of more than this (4 ms).
constexpr int kMoveLags = 16;
constexpr int kAgreementsNeeded = 2;
// Below this RMS (16-bit units) the far end or capture says nothing of the delay.
constexpr float kMinRms = 30.0f;

int FftSizeFor(int samples) {
  int n = 1;
  while (n < samples) n *= 2;
  return n;
}

}  // namespace

DelayEstimator::DelayEstimator(int rate_hz, int max_delay_ms)
    : factor_(std::max(1, rate_hz / kAnalysisRateHz)),
      max_lag_(std::max(1, max_delay_ms * kAnalysisRateHz / 1000)),
      window_(kWindowMs * kAnalysisRateHz / 1000),
      hop_(kHopMs * kAnalysisRateHz / 1000),
      far_decimator_(factor_),
      capture_decimator_(factor_),
      fft_(FftSizeFor(window_ + max_lag_)) {
  const size_t bins = static_cast<size_t>(fft_.bins());
  cross_.assign(bins, Complex());
  far_spec_.resize(bins);
  capture_spec_.resize(bins);
  frame_.resize(static_cast<size_t>(fft_.size()));
  correlation_.resize(static_cast<size_t>(fft_.size()));
}

void DelayEstimator::process(const float* far, const float* capture, int n) {
  const int out = n / factor_;
  scratch_far_.resize(static_cast<size_t>(out));
  scratch_capture_.resize(static_cast<size_t>(out));
  far_decimator_.process(far, n, scratch_far_.data());
  capture_decimator_.process(capture, n, scratch_capture_.data());
  far_.insert(far_.end(), scratch_far_.begin(), scratch_far_.end());
  capture_.insert(capture_.end(), scratch_capture_.begin(), scratch_capture_.end());
  pending_ += out;
  const size_t keep = static_cast<size_t>(window_ + max_lag_);
  if (far_.size() > keep) far_.erase(far_.begin(), far_.end() - static_cast<long>(keep));
  if (capture_.size() > keep) capture_.erase(capture_.begin(), capture_.end() - static_cast<long>(keep));
  if (pending_ >= hop_ && far_.size() == keep) {
    pending_ = 0;
    update();
  }
}

// c[m] = sum_j y[j] x[j + m] over the last window of capture y and the far
// history x reaching max_lag further back; the delay is max_lag - m.
void DelayEstimator::update() {
  const size_t window = static_cast<size_t>(window_);
  const float* y = capture_.data() + capture_.size() - window;
  double ey = 0, ex = 0;
  for (size_t i = 0; i < window; ++i) ey += static_cast<double>(y[i]) * y[i];
  for (float v : far_) ex += static_cast<double>(v) * v;
  if (std::sqrt(ey / window) < kMinRms || std::sqrt(ex / far_.size()) < kMinRms) return;

  std::fill(frame_.begin(), frame_.end(), 0.0f);
  std::copy_n(y, window, frame_.begin());
  fft_.forward(frame_.data(), capture_spec_.data());
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  std::copy(far_.begin(), far_.end(), frame_.begin());
  fft_.forward(frame_.data(), far_spec_.data());
  float peak_power = 0;
  for (size_t k = 0; k < cross_.size(); ++k) {
    cross_[k] = kSmoothing * cross_[k] + (1 - kSmoothing) * std::conj(capture_spec_[k]) * far_spec_[k];
    peak_power = std::max(peak_power, std::abs(cross_[k]));
  }
  // Phase transform: every bin with something in it weighs the same.
  for (size_t k = 0; k < cross_.size(); ++k) {
    const float magnitude = std::abs(cross_[k]);
    capture_spec_[k] = magnitude > 1e-4f * peak_power ? cross_[k] / magnitude : Complex();
  }
  fft_.inverse(capture_spec_.data(), correlation_.data());

  int best = 0;
  float best_value = -1;
  double sum = 0, sum2 = 0;
  for (int m = 0; m <= max_lag_; ++m) {
    const float v = std::fabs(correlation_[static_cast<size_t>(m)]);
    sum += v;
    sum2 += static_cast<double>(v) * v;
    if (v > best_value) {
      best_value = v;
      best = m;
    }
  }
  const double count = max_lag_ + 1;
  const double spread = std::sqrt(std::max(1e-20, sum2 / count - (sum / count) * (sum / count)));
  const bool clear = best_value > kPeakOverSpread * spread;
  // Reflections follow the direct path: the earliest strong peak shortly
  // before the strongest one is the delay.
  const int earliest = std::min(max_lag_, best + kReflectionsLags);
  for (int m = earliest; m > best; --m) {
    if (std::fabs(correlation_[static_cast<size_t>(m)]) >= kEarlyPeakFraction * best_value) {
      best = m;
      break;
    }
  }
  if (!clear) {
    agreements_ = 0;
    return;
  }
  const int lag = max_lag_ - best;
  if (candidate_ >= 0 && std::abs(lag - candidate_) <= kAgreementLags) {
    ++agreements_;
  } else {
    agreements_ = 1;
  }
  candidate_ = lag;
  if (agreements_ >= kAgreementsNeeded) {
    const int samples = lag * factor_;
    if (!accepted_ || std::abs(*accepted_ - samples) > kMoveLags * factor_) {
      accepted_ = samples;
      ++changes_;
    }
  }
}

}  // namespace orvan::dorevi
