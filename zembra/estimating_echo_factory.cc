#include "estimating_echo_factory.h"

#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "neural_echo_estimator.h"

namespace orvan::zembra {

EstimatingEchoFactory::EstimatingEchoFactory(const webrtc::EchoCanceller3Config& config,
                                             std::shared_ptr<const EchoModelFile> model)
    : config_(config), model_(std::move(model)) {}

std::unique_ptr<webrtc::EchoControl> EstimatingEchoFactory::Create(int sample_rate_hz,
                                                                   int num_render_channels,
                                                                   int num_capture_channels) {
  // No separate multichannel configuration, as with libwebrtc's own factory.
  auto canceller = std::make_unique<webrtc::EchoCanceller3>(
      config_, absl::nullopt, sample_rate_hz, static_cast<size_t>(num_render_channels),
      static_cast<size_t>(num_capture_channels));
  EstimatorError error;
  if (auto estimator = CreateNeuralResidualEchoEstimator(*model_, sample_rate_hz, &error)) {
    canceller->SetNeuralResidualEchoEstimator(std::move(estimator));
  }
  return canceller;
}

}  // namespace orvan::zembra
