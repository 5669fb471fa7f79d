// The engine's WebRTC context: its tracks go before the stack's factory.
#include "engine/webrtc_context.h"

namespace orvan {

InteractiveEngineImpl::WebRTCContext::~WebRTCContext() {
  releaseMedia();
  stack.releaseAudioDevice();
  stack.stopThreads();
}

void InteractiveEngineImpl::WebRTCContext::releaseMedia() {
  stack.releaseFactory([this] {
    screenTrack = nullptr;
    screenSource = nullptr;
    videoTrack = nullptr;
    audioTrack = nullptr;
    audioSource = nullptr;
    cameraSource = nullptr;
  });
}

}  // namespace orvan
