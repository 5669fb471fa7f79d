#include "engine/media/audio_device_selection.h"

#include "streaming/audio_sources/audio_source_factory.h"

namespace orvan::internal {

std::vector<AudioDeviceInfo> ListedAudioDevices(bool input) {
  constexpr int32_t kInputDeviceKind = 4;
  constexpr int32_t kOutputDeviceKind = 0;
  const std::vector<AudioSourceDeviceInfo> listed =
      input ? AudioSourceFactory::enumerateMicrophones() : AudioSourceFactory::enumerateSpeakers();
  std::vector<AudioDeviceInfo> devices;
  devices.reserve(listed.size());
  for (const AudioSourceDeviceInfo& entry : listed) {
    AudioDeviceInfo info;
    info.deviceId = entry.id;
    info.name = entry.name;
    info.kind = input ? kInputDeviceKind : kOutputDeviceKind;
    info.isDefault = entry.isDefault;
    info.isInput = input;
    devices.push_back(std::move(info));
  }
  return devices;
}

}  // namespace orvan::internal
