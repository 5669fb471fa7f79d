#include "streaming/audio_devices/audio_device_switching.h"

#include <vector>

#include "streaming/audio_devices/audio_endpoints.h"
#include "streaming/audio_devices/audio_output_devices.h"

namespace orvan::internal {

bool IsKnownAudioDevice(IAudioHal& hal, const std::string& id, bool input) {
  if (id.empty()) return true;
  if (!input) {
    for (const auto& device : EnumerateAudioOutputDevices(hal)) {
      if (device.id == id) return true;
    }
    return false;
  }
  std::vector<AudioHalDevice> devices;
  if (hal.listDevices(devices) != AudioHalStatus::kOk) return false;
  for (const auto& device : devices) {
    if (device.input && device.id == id && IsOfferedAudioDevice(device)) return true;
  }
  return false;
}

bool IsAudioDeviceMuted(IAudioHal& hal, const std::string& id, bool input) {
  return AudioDeviceMuted(hal, id, input);
}

int32_t PlayoutDeviceIndexForId(IAudioHal& hal, webrtc::AudioDeviceModule*, const std::string& id) {
  return AudioOutputDeviceIndexForUid(hal, id);
}

int32_t RecordingDeviceIndexForId(IAudioHal& hal, webrtc::AudioDeviceModule*,
                                  const std::string& id) {
  return AudioInputDeviceIndexForUid(hal, id);
}

int32_t SwitchPlayoutDevice(webrtc::AudioDeviceModule* adm, int32_t index, bool useDefault) {
  const bool wasPlaying = adm->Playing();
  if (wasPlaying && adm->StopPlayout() != 0) return -1;
  const int32_t result = adm->SetPlayoutDevice(static_cast<uint16_t>(useDefault ? 0 : index));
  adm->InitSpeaker();
  bool available = false;
  if (adm->StereoPlayoutIsAvailable(&available) == 0) adm->SetStereoPlayout(available);
  if (wasPlaying && (adm->InitPlayout() != 0 || adm->StartPlayout() != 0)) return -1;
  return result;
}

int32_t SwitchRecordingDevice(webrtc::AudioDeviceModule* adm, int32_t index, bool useDefault) {
  const bool wasRecording = adm->Recording();
  if (wasRecording && adm->StopRecording() != 0) return -1;
  const int32_t result = adm->SetRecordingDevice(static_cast<uint16_t>(useDefault ? 0 : index));
  adm->InitMicrophone();
  bool available = false;
  if (adm->StereoRecordingIsAvailable(&available) == 0) adm->SetStereoRecording(available);
  if (wasRecording && (adm->InitRecording() != 0 || adm->StartRecording() != 0)) return -1;
  return result;
}

}  // namespace orvan::internal
