// What a consumer of the device selection needs: whether an id names a current
// device, whether the system mutes it, its index for an audio device module,
// and moving a module to that index.
#pragma once

#include <cstdint>
#include <string>

#include "modules/audio_device/include/audio_device.h"
#include "platform/audio_hal.h"

namespace orvan::internal {

// True for the empty id (the default); otherwise when the microphone list
// (offered inputs) or the speaker list of the direction has exactly this id.
bool IsKnownAudioDevice(IAudioHal& hal, const std::string& id, bool input);
// The system mute of the device (empty id: the default); false when unknown.
bool IsAudioDeviceMuted(IAudioHal& hal, const std::string& id, bool input);

// The index of `id` in the module's numbering (index 0 the default alias), or
// -1. The module is not consulted: our modules number devices that way.
int32_t PlayoutDeviceIndexForId(IAudioHal& hal, webrtc::AudioDeviceModule* adm,
                                const std::string& id);
int32_t RecordingDeviceIndexForId(IAudioHal& hal, webrtc::AudioDeviceModule* adm,
                                  const std::string& id);

// Moves the module to `index` (0 when `useDefault`), stopping and restarting
// a running direction around it. Returns the device setter's result, or -1
// when stopping or restarting failed. Call on the module's thread.
int32_t SwitchPlayoutDevice(webrtc::AudioDeviceModule* adm, int32_t index, bool useDefault);
int32_t SwitchRecordingDevice(webrtc::AudioDeviceModule* adm, int32_t index, bool useDefault);

}  // namespace orvan::internal
