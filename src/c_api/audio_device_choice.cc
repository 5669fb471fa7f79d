// The device choice of the public API over the process's device selection.
#include "orvan/audio_device_choice.h"

#include "engine/media/audio_device_selection.h"

namespace orvan {

std::vector<AudioDeviceInfo> ListAudioDevices(bool input) { return internal::ListedAudioDevices(input); }

std::string ChosenAudioDevice(bool input) {
  auto& selection = internal::AudioDeviceSelection::instance();
  return input ? selection.recordingDevice() : selection.playbackDevice();
}

AudioDeviceChoiceResult ChooseAudioDevice(bool input, const std::string& deviceId) {
  auto& selection = internal::AudioDeviceSelection::instance();
  const int32_t result =
      input ? selection.setRecordingDevice(deviceId, false, internal::kAudioSelectionAnyGeneration)
            : selection.setPlaybackDevice(deviceId, false, internal::kAudioSelectionAnyGeneration);
  switch (result) {
    case internal::kAudioSelectionApplied:
      return AUDIO_DEVICE_CHOICE_APPLIED;
    case internal::kAudioSelectionUnknownDevice:
      return AUDIO_DEVICE_CHOICE_GONE;
    case internal::kAudioSelectionDeviceMuted:
      return AUDIO_DEVICE_CHOICE_MUTED;
    default:
      return AUDIO_DEVICE_CHOICE_FAILED;
  }
}

}  // namespace orvan
