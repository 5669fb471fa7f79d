#include "dorevi/aux_noise_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvan::dorevi {
namespace {

// Statistics only: the gain-side parameters are never used.
constexpr NoiseStatisticsParams kParams{1.1f, 1.1f, 0.05f, 2.0f, 0.99f, 0.99f, 0.25f, 8000, 32000};
constexpr double kPi = 3.14159265358979323846;
// The hand-over's scale: pairs of 512-point bins to one value.
constexpr float kFoldScale = 0.3125f;
constexpr float kFoldDivisor = 32.0f;

// Saturating, ties to even, NaN to 0.
int16_t ToSample(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::nearbyint(std::clamp(v, -32768.0f, 32767.0f)));
}

// Powers are whole numbers, saturating at the 32-bit range.
float TruncatedPower(float p) {
  constexpr float kMax = static_cast<float>(std::numeric_limits<int32_t>::max());
  return p >= kMax ? kMax : std::trunc(p);
}

}  // namespace

AuxNoiseStatistics::AuxNoiseStatistics() : estimator_(kFft / 2 + 1, kHop, kParams), fft_(kFft) {
  estimator_.setNoGain(true);
  estimator_.setVadMode(true);
  // The square root of a periodic Hann window of 512.
  window_.resize(kFft);
  for (int n = 0; n < kFft; ++n) window_[static_cast<size_t>(n)] = static_cast<float>(std::sin(kPi * n / kFft));
  frame_.assign(kFft, 0.0f);
  windowed_.assign(kFft, 0.0f);
  power_.assign(kFft / 2 + 1, 0.0f);
  magnitude_.assign(kFft / 2 + 1, 0.0f);
  spectrum_.assign(kFft / 2 + 1, Complex());
  queue_.reserve(kHop + kChunk);
}

void AuxNoiseStatistics::process(const float* x, bool far_active, float voice_probability) {
  if (!x) return;
  for (int i = 0; i < kChunk; ++i) queue_.push_back(ToSample(x[i]));
  // The far end's activity is held: refreshed every 50 frames, or at once
  // (restarting the count) whenever it talks.
  const int at = frames_ % kFarHold;
  if (at == 0) far_hold_.fill(far_active ? 1 : 0);
  if (far_active) {
    far_hold_.fill(1);
    frames_ = 0;
  }
  estimator_.setVoiceProbability(voice_probability);
  while (queue_.size() >= static_cast<size_t>(kHop)) {
    estimator_.setFarFlag(far_hold_[static_cast<size_t>(at)] != 0);
    std::copy(frame_.begin() + kHop, frame_.end(), frame_.begin());
    std::copy(queue_.begin(), queue_.begin() + kHop, frame_.end() - kHop);
    queue_.erase(queue_.begin(), queue_.begin() + kHop);
    for (int n = 0; n < kFft; ++n) windowed_[static_cast<size_t>(n)] = frame_[static_cast<size_t>(n)] * window_[static_cast<size_t>(n)];
    fft_.forward(windowed_.data(), spectrum_.data());
    const size_t nyquist = kFft / 2;
    power_[0] = spectrum_[0].real() * spectrum_[0].real();
    power_[nyquist] = spectrum_[nyquist].real() * spectrum_[nyquist].real();
    for (size_t k = 1; k < nyquist; ++k) power_[k] = TruncatedPower(std::norm(spectrum_[k]));
    for (size_t k = 0; k <= nyquist; ++k) magnitude_[k] = std::sqrt(power_[k]);
    estimator_.attachPower(power_.data());
    estimator_.process(magnitude_.data(), magnitude_.data(), nullptr);
    estimator_.attachPower(nullptr);
    ++frames_;
  }
}

float AuxNoiseStatistics::noise(float out[kHandOverBins]) const {
  const std::vector<float>& n = estimator_.noise();
  for (int i = 0; i + 1 < kHandOverBins; ++i) {
    const float a = n[static_cast<size_t>(2 * i)], b = n[static_cast<size_t>(2 * i + 1)];
    out[i] = std::sqrt(kFoldScale * (a * a + b * b)) / kFoldDivisor;
  }
  const float top = n[static_cast<size_t>(2 * (kHandOverBins - 1))];
  out[kHandOverBins - 1] = std::sqrt(kFoldScale * top * top) / kFoldDivisor;
  return out[kHandOverBins - 1];
}

}  // namespace orvan::dorevi
