#include "streaming/audio_sources/audio_device_lists.h"

#include <string>
#include <utility>

namespace orvan::internal {
namespace {

bool Offered(const AudioHalDevice& device, bool input) {
  if (device.input != input) return false;
  if (device.id.empty() && device.name.empty()) return false;
  if (!input) return true;
  return device.monitorOf.empty() && device.id.find(kSdkOwnAudioDeviceMark) == std::string::npos;
}

}  // namespace

std::vector<AudioSourceDeviceInfo> ListAudioDevices(IAudioHal& hal, bool input) {
  std::vector<AudioSourceDeviceInfo> list;
  std::vector<AudioHalDevice> devices;
  if (hal.listDevices(devices) != AudioHalStatus::kOk) return list;
  std::string defaultId;
  if (hal.defaultDevice(input, defaultId) != AudioHalStatus::kOk) defaultId.clear();
  for (const AudioHalDevice& device : devices) {
    if (!Offered(device, input)) continue;
    AudioSourceDeviceInfo info;
    info.id = device.id;
    info.name = device.name;
    info.isInput = input;
    info.isDefault = !defaultId.empty() && device.id == defaultId;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace orvan::internal
