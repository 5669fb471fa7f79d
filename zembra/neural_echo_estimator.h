// The neural residual echo estimator that AEC3's hook calls: per block and
// capture channel it turns AEC3's spectra into the network's features, runs
// the network, and replaces AEC3's residual echo estimate with the network's
// share of the linear-filter output. Built only against a libwebrtc that
// carries the hook.
#pragma once

#include <array>
#include <memory>

#include "estimator_network.h"
#include "modules/audio_processing/aec3/neural_residual_echo_estimator.h"

namespace orvan::zembra {

class NeuralEchoEstimator final : public webrtc::NeuralResidualEchoEstimator {
 public:
  explicit NeuralEchoEstimator(std::unique_ptr<EstimatorNetwork> network);

  // Called on the capture thread (AEC3's contract).
  void Estimate(const BlockSpectra& block, MutableSpectra residual_echo,
                MutableSpectra residual_echo_unbounded) override;

 private:
  std::unique_ptr<EstimatorNetwork> network_;
  std::array<float, kEstimatorFeatures> features_{};
  std::array<float, kEstimatorBins> bins_{};
};

// The estimator for `model`, or null with `error` set when the model's
// network cannot run as one.
std::unique_ptr<webrtc::NeuralResidualEchoEstimator> CreateNeuralResidualEchoEstimator(
    const EchoModelFile& model, EstimatorError* error);

}  // namespace orvan::zembra
