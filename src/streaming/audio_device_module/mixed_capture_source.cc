#include "streaming/audio_device_module/mixed_capture_source.h"

#include "streaming/audio_device_module/microphone_echo_processor.h"
#include "streaming/audio_sources/mixed_audio_source.h"

namespace orvan::internal {

std::unique_ptr<IMixedCaptureSource> CreateMixedCaptureSource() {
  return std::make_unique<MixedAudioSource>(
      nullptr, [] { return std::make_unique<streaming::MicrophoneEchoProcessor>(); });
}

}  // namespace orvan::internal
