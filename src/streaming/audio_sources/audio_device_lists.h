// The microphone and speaker lists the SDK offers, read from the audio HAL.
#pragma once

#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/audio_source.h"

namespace orvan::internal {

// The devices of one direction in server order, the default flagged. Inputs
// leave out monitors of outputs and the SDK's own devices; both directions
// leave out entries without id and name. Empty when the server cannot be read.
std::vector<AudioSourceDeviceInfo> ListAudioDevices(IAudioHal& hal, bool input);

}  // namespace orvan::internal
