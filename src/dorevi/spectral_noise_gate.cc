#include "dorevi/spectral_noise_gate.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Estimator parameters of the gate: noise scale, overdrive, gain floor,
// output scale, speech and noise smoothing, quantile, start-up lengths.
constexpr NoiseStatisticsParams kGateParams{1.1f, 1.8f, 0.0f, 1.4f, 0.99f, 0.9f, 0.25f, 8000, 32000};
constexpr float kAttack = 0.9f, kRelease = 0.85f;
constexpr float kFloor = 0.01f, kMapSpan = 0.89f, kMinGain = 0.008f;
constexpr int kTiltStart = 51, kTiltEnd = 160;
constexpr float kTiltStep = 0.0010909091f, kTiltTop = 1.12f;
constexpr int kUpperFrom = 192, kUpperTo = 255;
constexpr float kBandOneSlope = 0.007782101f;

}  // namespace

const std::array<float, SpectralNoiseGate::kWindow>& SpectralNoiseGate::AnalysisWindow() {
  static const std::array<float, kWindow> w = [] {
    std::array<float, kWindow> a{};
    for (int n = 0; n < 320; ++n) a[static_cast<size_t>(n)] = static_cast<float>(std::sin(kPi * (n + 1) / 640.0));
    for (int m = 0; m < 160; ++m) a[static_cast<size_t>(320 + m)] = static_cast<float>(std::cos(kPi * (m + 1) / 320.0));
    return a;
  }();
  return w;
}

const std::array<float, SpectralNoiseGate::kSynthesis>& SpectralNoiseGate::SynthesisWindow() {
  static const std::array<float, kSynthesis> w = [] {
    const auto& wa = AnalysisWindow();
    std::array<float, kSynthesis> s{};
    for (int p = 0; p < 160; ++p) {
      const double v = std::sin(kPi * (p + 1) / 320.0);
      s[static_cast<size_t>(p)] = static_cast<float>(v * v / wa[static_cast<size_t>(160 + p)]);
    }
    for (int m = 0; m < 160; ++m) s[static_cast<size_t>(160 + m)] = static_cast<float>(std::cos(kPi * (m + 1) / 320.0));
    return s;
  }();
  return w;
}

SpectralNoiseGate::SpectralNoiseGate()
    : fft_(kFft),
      estimator_(kBins, kHop, kGateParams),
      spec1_(kBins),
      spec2_(kBins),
      spec_in_(kBins),
      spec_upper_(kBins),
      frame_(kFft, 0.0f),
      time_(kFft, 0.0f) {
  smoothed_.fill(1.0f);
  weights_.fill(1.0f);
  // Built by repeated addition, as the tilt was tuned.
  float w = 1.0f;
  for (int k = kTiltStart; k <= kTiltEnd; ++k) {
    weights_[static_cast<size_t>(k)] = w;
    w += kTiltStep;
  }
  for (int k = kTiltEnd + 1; k < kBins - 1; ++k) weights_[static_cast<size_t>(k)] = kTiltTop;
}

void SpectralNoiseGate::frame(std::array<float, kWindow>& history, const float* x, std::vector<Complex>& spectrum) {
  std::copy(history.begin() + kHop, history.end(), history.begin());
  if (x) {
    std::copy(x, x + kHop, history.end() - kHop);
  } else {
    std::fill(history.end() - kHop, history.end(), 0.0f);
  }
  const auto& wa = AnalysisWindow();
  for (int n = 0; n < kWindow; ++n) frame_[static_cast<size_t>(n)] = history[static_cast<size_t>(n)] * wa[static_cast<size_t>(n)];
  std::fill(frame_.begin() + kWindow, frame_.end(), 0.0f);
  fft_.forward(frame_.data(), spectrum.data());
}

void SpectralNoiseGate::synthesize(std::vector<Complex>& spectrum, const float* gains,
                                   std::array<float, kSynthesis>& acc, float* out) {
  spectrum[0] = 0;
  spectrum[kBins - 1] = 0;
  for (int k = 1; k < kBins - 1; ++k) spectrum[static_cast<size_t>(k)] *= gains[k];
  fft_.inverse(spectrum.data(), time_.data());
  const auto& ws = SynthesisWindow();
  for (int j = 0; j < kSynthesis; ++j) acc[static_cast<size_t>(j)] += ws[static_cast<size_t>(j)] * time_[static_cast<size_t>(kHop + j)];
  std::copy(acc.begin(), acc.begin() + kHop, out);
  std::copy(acc.begin() + kHop, acc.end(), acc.begin());
  std::fill(acc.end() - kHop, acc.end(), 0.0f);
}

float SpectralNoiseGate::upperScalar(const float* gains) const {
  float f = 0;
  for (int k = kUpperFrom; k <= kUpperTo; ++k) f += gains[k];
  f /= static_cast<float>(kUpperTo - kUpperFrom + 1);
  const float t = 0.5f * (std::tanh(2 * f - 1) + 1);
  const float h = f >= 0.5f ? 0.25f * t + 0.75f * f : 0.5f * t + 0.5f * f;
  return std::clamp(h, kMinGain, 1.0f);
}

void SpectralNoiseGate::process(const float* analysis1, const float* analysis2, const float* in, float* out,
                                const float* const* in_upper, float* const* out_upper, int bands) {
  frame(history2_, analysis2, spec2_);
  frame(history1_, analysis1, spec1_);
  frame(history_in_, in, spec_in_);
  for (int k = 0; k < kBins; ++k) {
    const size_t i = static_cast<size_t>(k);
    analysis_mag_[i] = std::sqrt(std::min(std::norm(spec2_[i]), std::norm(spec1_[i])));
    process_mag_[i] = std::abs(spec_in_[i]);
  }
  estimator_.process(process_mag_.data(), analysis_mag_.data(), raw_gains_.data());
  for (int k = 0; k < kBins; ++k) {
    const size_t i = static_cast<size_t>(k);
    const float g = raw_gains_[i];
    float& s = smoothed_[i];
    s = g >= s ? kAttack * g + (1 - kAttack) * s : kRelease * g + (1 - kRelease) * s;
    const float x = (s - kFloor) / kMapSpan;
    const float mapped = x < 0 ? kFloor : kFloor + (1 - kFloor) * std::min(x, 1.0f);
    gains_[i] = std::clamp(weights_[i] * mapped, kMinGain, 1.0f);
  }
  upper_gain_ = upperScalar(gains_.data());
  if (bands >= 2 && in_upper && out_upper) {
    upper_gains_ = gains_;
    for (int band = 1; band < bands && band <= kMaxUpper; ++band) {
      const float h = upperScalar(upper_gains_.data());
      if (band == 1) {
        const float lh = std::min(std::log10(h + 1e-20f), 0.0f);
        for (int k = 0; k < kBins; ++k) {
          upper_gains_[static_cast<size_t>(k)] =
              std::clamp(std::pow(10.0f, lh * (1 + static_cast<float>(k) * kBandOneSlope)), kMinGain, 1.0f);
        }
      } else {
        upper_gains_.fill(h);
      }
      const size_t b = static_cast<size_t>(band - 1);
      // Band 1 comes mirrored out of the band split: flip it to read it in order.
      float x[kHop];
      for (int i = 0; i < kHop; ++i) x[i] = band == 1 && (i & 1) ? -in_upper[b][i] : in_upper[b][i];
      frame(upper_history_[b], x, spec_upper_);
      synthesize(spec_upper_, upper_gains_.data(), upper_acc_[b], out_upper[b]);
      for (int i = 0; i < kHop; ++i) {
        out_upper[b][i] = band == 1 ? ((i & 1) ? -out_upper[b][i] : out_upper[b][i]) : 0.0f;
      }
    }
  }
  gains_[kBins - 1] = 0;
  synthesize(spec_in_, gains_.data(), acc_, out);
}

}  // namespace orvan::dorevi
