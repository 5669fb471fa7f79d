// Makes AEC3 echo cancellers that run a neural residual echo estimator: one
// estimator of its own for each canceller (the audio-processing module makes
// a new canceller whenever it is set up again). Built only against a
// libwebrtc that carries the hook.
#pragma once

#include <memory>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "echo_model_file.h"

namespace orvan::zembra {

class EstimatingEchoFactory final : public webrtc::EchoControlFactory {
 public:
  // `model` must already have passed CreateNeuralResidualEchoEstimator.
  EstimatingEchoFactory(const webrtc::EchoCanceller3Config& config,
                        std::shared_ptr<const EchoModelFile> model);

  // Called by the audio-processing module when it (re)initialises.
  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                              int num_capture_channels) override;

 private:
  const webrtc::EchoCanceller3Config config_;
  const std::shared_ptr<const EchoModelFile> model_;
};

}  // namespace orvan::zembra
