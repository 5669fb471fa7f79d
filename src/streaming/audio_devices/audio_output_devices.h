// The speaker list and the device numbering used by audio device modules and
// output streams: per direction, index 0 is the default device when there is
// one (an alias), then every device of that direction in server order from 1
// (from 0 without a default). A device id always maps to its own position,
// never to the alias.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_devices/audio_source_device_info.h"

namespace orvan::internal {

// Every output device, the default flagged. Devices the SDK made are listed
// too (only the endpoint snapshot hides them).
std::vector<AudioSourceDeviceInfo> EnumerateAudioOutputDevices(IAudioHal& hal);

// The index of `id` in the direction, or -1 (an empty id without a log line,
// an unknown one with a warning). Inputs are counted without monitors.
int32_t AudioOutputDeviceIndexForUid(IAudioHal& hal, const std::string& id);
int32_t AudioInputDeviceIndexForUid(IAudioHal& hal, const std::string& id);

// The output device at `index`; false for a negative index or past the end.
// Every out pointer may be null.
bool AudioOutputDeviceForIndex(IAudioHal& hal, int32_t index, bool* isDefault, std::string* name,
                               std::string* id);
// The number of output indexes: the default alias (when there is a default)
// plus one per output device.
uint32_t AudioOutputDeviceCount(IAudioHal& hal);

// The system mute of a device of the direction (empty id: the default);
// false when it cannot be found or read.
bool AudioDeviceMuted(IAudioHal& hal, const std::string& id, bool input);

}  // namespace orvan::internal
