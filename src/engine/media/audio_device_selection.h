// The process's audio devices as the engine and the public device choice
// report them; the choice itself is streaming/audio_devices' selection.
#pragma once

#include <vector>

#include "orvan/engine_types.h"
#include "streaming/audio_devices/audio_device_selection.h"

namespace orvan::internal {

// The process's microphones (`input`) or speakers.
std::vector<AudioDeviceInfo> ListedAudioDevices(bool input);

}  // namespace orvan::internal
