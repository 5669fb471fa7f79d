#include "estimator_features.h"

#include <algorithm>
#include <cmath>

namespace orvan::zembra {
namespace {

// The spectra span many decades (samples at 16-bit scale).
float CompressedPower(float power) { return std::log10(1.f + std::max(power, 0.f)); }

}  // namespace

void FormFeatures(const webrtc::NeuralResidualEchoEstimator::BlockSpectra& block, size_t channel,
                  std::array<float, kEstimatorFeatures>& features) {
  std::array<float, kEstimatorBins> render{};
  for (const auto& spectrum : block.render) {
    for (size_t k = 0; k < kEstimatorBins; ++k) render[k] += spectrum[k];
  }
  if (!block.render.empty()) {
    for (float& v : render) v /= static_cast<float>(block.render.size());
  }
  const std::array<float, kEstimatorBins>* const spectra[kEstimatorSpectra] = {
      &render, &block.capture[channel], &block.linear_output[channel], &block.linear_echo[channel]};
  for (size_t s = 0; s < kEstimatorSpectra; ++s) {
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      features[s * kEstimatorBins + k] = CompressedPower((*spectra[s])[k]);
    }
  }
}

}  // namespace orvan::zembra
