// The process-wide choice of playback and recording device, for an
// application's device menu: the devices there are, the one chosen, and a
// change of it that every call and player of the process follows.
//
// Device ids are the sound server's device names (PulseAudio sink and source
// names); the empty id is the system default device of the direction.
// Free-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvan/engine_types.h"

namespace orvan {

// Results of ChooseAudioDevice.
enum AudioDeviceChoiceResult : int32_t {
  AUDIO_DEVICE_CHOICE_APPLIED = 0,
  AUDIO_DEVICE_CHOICE_MUTED = 1,  // applied, but the system mutes the device
  AUDIO_DEVICE_CHOICE_GONE = 2,   // no such device now; the previous choice stays
  AUDIO_DEVICE_CHOICE_FAILED = 3, // applied, but a call or player did not switch
};

// The devices of a direction (input: recording), as the sound server lists them.
std::vector<AudioDeviceInfo> ListAudioDevices(bool input);
// The chosen device's id; empty for the system default.
std::string ChosenAudioDevice(bool input);
// Chooses `deviceId` (empty: the system default) for the direction.
AudioDeviceChoiceResult ChooseAudioDevice(bool input, const std::string& deviceId);

}  // namespace orvan
