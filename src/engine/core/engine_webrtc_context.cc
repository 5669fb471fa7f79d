// The engine's WebRTC context: its tracks go before the stack's factory.
#include "engine/core/engine_webrtc_context.h"

namespace orvan::internal {

EngineWebRtcContext::~EngineWebRtcContext() {
  releaseMedia();
  stack.releaseAudioDevice();
  stack.stopThreads();
}

void EngineWebRtcContext::releaseMedia() {
  stack.releaseFactory([this] {
    screenTrack = nullptr;
    screenSource = nullptr;
    videoTrack = nullptr;
    audioTrack = nullptr;
    audioSource = nullptr;
    cameraSource = nullptr;
  });
}

}  // namespace orvan::internal
