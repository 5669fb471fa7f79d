#include "neural_echo_estimator.h"

#include <algorithm>
#include <cmath>

#include "estimator_features.h"

namespace orvan::zembra {
namespace {

static_assert(kEstimatorBins == webrtc::kFftLengthBy2Plus1,
              "the network's bins are AEC3's");

// AEC3's linear filter works on the lowest band only. Above 16 kHz the bands
// over 8 kHz keep all their echo and take the smallest suppression gain of
// the lowest band's bins from 4 kHz (bin 32 of 64) up. The network estimates
// what the filter left in the lowest band, which tells nothing of that
// unfiltered echo: on a far end with much energy above 8 kHz (noise-like) its
// estimate there let 8-16 kHz through 15 dB louder than AEC3 alone.
constexpr size_t kFirstBinOfUpperBandsGain = webrtc::kFftLengthBy2 / 2;
constexpr int kLowestBandRateHz = 16000;

void Compress(const std::array<float, kEstimatorBins>& power, float* out) {
  for (size_t k = 0; k < kEstimatorBins; ++k) out[k] = CompressedPower(power[k]);
}

}  // namespace

NeuralEchoEstimator::NeuralEchoEstimator(std::unique_ptr<EstimatorNetwork> network,
                                         bool upper_bands)
    : network_(std::move(network)),
      first_floored_bin_(upper_bands ? kFirstBinOfUpperBandsGain : kEstimatorBins) {}

void NeuralEchoEstimator::Estimate(const BlockSpectra& block, MutableSpectra residual_echo,
                                   MutableSpectra residual_echo_unbounded) {
  // Without a usable linear estimate the suppressor weighs the echo against
  // the capture, not the filter output: a share of the filter output would
  // understate the echo there, so AEC3's own estimate stays.
  if (!block.linear_estimate_usable) return;
  // The render channels are heard together: their mean power.
  std::array<float, kEstimatorBins> render{};
  for (const auto& channel : block.render) {
    for (size_t k = 0; k < kEstimatorBins; ++k) render[k] += channel[k];
  }
  if (!block.render.empty()) {
    for (float& v : render) v /= static_cast<float>(block.render.size());
  }
  const size_t channels = std::min({residual_echo.size(), residual_echo_unbounded.size(),
                                     block.capture.size(), block.linear_output.size(),
                                     block.linear_echo.size()});
  for (size_t ch = 0; ch < channels; ++ch) {
    Compress(render, features_.data());
    Compress(block.capture[ch], features_.data() + kEstimatorBins);
    Compress(block.linear_output[ch], features_.data() + 2 * kEstimatorBins);
    Compress(block.linear_echo[ch], features_.data() + 3 * kEstimatorBins);
    network_->Run(features_.data(), bins_.data());
    for (size_t k = 0; k < kEstimatorBins; ++k) {
      // A bin the network could not judge (not a number) keeps AEC3's value.
      if (std::isnan(bins_[k])) continue;
      const float share = std::clamp(bins_[k], 0.f, 1.f);
      const float echo = share * block.linear_output[ch][k];
      if (k < first_floored_bin_) {
        residual_echo[ch][k] = echo;
        residual_echo_unbounded[ch][k] = echo;
      } else {
        residual_echo[ch][k] = std::max(echo, residual_echo[ch][k]);
        residual_echo_unbounded[ch][k] = std::max(echo, residual_echo_unbounded[ch][k]);
      }
    }
  }
}

std::unique_ptr<webrtc::NeuralResidualEchoEstimator> CreateNeuralResidualEchoEstimator(
    const EchoModelFile& model, int sample_rate_hz, EstimatorError* error) {
  auto network = EstimatorNetwork::Create(model, error);
  if (!network) return nullptr;
  return std::make_unique<NeuralEchoEstimator>(std::move(network),
                                               sample_rate_hz > kLowestBandRateHz);
}

}  // namespace orvan::zembra
