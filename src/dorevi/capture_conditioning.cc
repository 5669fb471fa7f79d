#include "dorevi/capture_conditioning.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr double kHighPassHz = 80.0;
constexpr int kGateHoldMs = 100;

}  // namespace

HighPass::HighPass(int rate_hz) {
  const double k = std::tan(M_PI * kHighPassHz / rate_hz);
  const double q = std::sqrt(0.5);
  const double norm = 1.0 / (1.0 + k / q + k * k);
  b0_ = static_cast<float>(norm);
  b1_ = static_cast<float>(-2.0 * norm);
  b2_ = static_cast<float>(norm);
  a1_ = static_cast<float>(2.0 * (k * k - 1.0) * norm);
  a2_ = static_cast<float>((1.0 - k / q + k * k) * norm);
}

void HighPass::process(float* x, int n) {
  for (int i = 0; i < n; ++i) {
    const float y = b0_ * x[i] + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x[i];
    y2_ = y1_;
    y1_ = y;
    x[i] = y;
  }
}

NoiseGate::NoiseGate(int rate_hz, int threshold)
    : threshold_(static_cast<float>(threshold)), hold_samples_(rate_hz * kGateHoldMs / 1000) {}

void NoiseGate::process(float* x, int n) { processBands(&x, 1, n); }

void NoiseGate::processBands(float* const* bands, int count, int n) {
  const float* x = bands[0];
  float peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  if (peak > threshold_) {
    remaining_ = hold_samples_;
  } else {
    remaining_ = std::max(0, remaining_ - n);
  }
  const float target = remaining_ > 0 ? 1.0f : 0.0f;
  for (int i = 0; i < n; ++i) {
    const float g = gain_ + (target - gain_) * static_cast<float>(i + 1) / static_cast<float>(n);
    for (int b = 0; b < count; ++b) bands[b][i] *= g;
  }
  gain_ = target;
}

}  // namespace orvan::dorevi
