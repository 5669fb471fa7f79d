// The neural residual echo estimator that AEC3's hook calls: per block and
// capture channel it turns AEC3's spectra into the network's features, runs
// the network, and replaces AEC3's residual echo estimate with the network's
// share of the linear-filter output (more of it in bins it calls nearly all
// echo while the filter takes much off the capture); where the canceller has
// bands above 8 kHz, never below AEC3's own estimate in the bins their gain comes from,
// and in no bin below it while the filter output is louder than the capture.
// Built only against a libwebrtc that carries the hook.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "estimator_network.h"
#include "modules/audio_processing/aec3/neural_residual_echo_estimator.h"

namespace orvan::zembra {

class NeuralEchoEstimator final : public webrtc::NeuralResidualEchoEstimator {
 public:
  // `upper_bands`: the canceller runs above 16 kHz, with bands above 8 kHz.
  NeuralEchoEstimator(std::unique_ptr<EstimatorNetwork> network, bool upper_bands);

  // Called on the capture thread (AEC3's contract).
  void Estimate(const BlockSpectra& block, MutableSpectra residual_echo,
                MutableSpectra residual_echo_unbounded) override;
  void Reset() override;

 private:
  // Whether the linear filter, as heard in `channel`'s latest blocks, adds
  // echo rather than removing it, given this block's capture and filter
  // output power over all bins. Updates that channel's history.
  bool FilterAddsEcho(size_t channel, float capture_power, float output_power);

  struct FilterHistory {
    float capture = 0.f;  // smoothed power, all bins
    float output = 0.f;
    int hold_blocks = 0;  // blocks left with AEC3's estimate as the floor
  };

  std::unique_ptr<EstimatorNetwork> network_;
  // From this bin up AEC3's own estimate is the least the estimate may be.
  const size_t first_floored_bin_;
  std::array<float, kEstimatorFeatures> features_{};
  std::array<float, kEstimatorBins> bins_{};
  std::vector<FilterHistory> history_;  // per capture channel
};

// The estimator for `model` in a canceller at `sample_rate_hz`, or null with
// `error` set when the model's network cannot run as one.
std::unique_ptr<webrtc::NeuralResidualEchoEstimator> CreateNeuralResidualEchoEstimator(
    const EchoModelFile& model, int sample_rate_hz, EstimatorError* error);

}  // namespace orvan::zembra
