// The platform output of this build: a playback stream on the process's
// audio HAL.
#include "streaming/audio_device_module/audio_output_device.h"
#include "streaming/audio_device_module/hal_audio_output_device.h"

namespace orvan::internal {

std::unique_ptr<AudioOutputDevice> CreatePlatformAudioOutputDevice(const char* name) {
  return std::make_unique<HalAudioOutputDevice>(ProcessAudioHal(), name ? name : "");
}

}  // namespace orvan::internal
