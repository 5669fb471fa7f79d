#include "streaming/audio_devices/audio_output_devices.h"

#include "internal/webrtc_compat.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr const char* kLogTag = "AudioOutputDevices";

// Devices of one direction that take part in the numbering, in server order.
std::vector<AudioHalDevice> NumberedDevices(IAudioHal& hal, bool input) {
  std::vector<AudioHalDevice> all;
  std::vector<AudioHalDevice> numbered;
  if (hal.listDevices(all) != AudioHalStatus::kOk) return numbered;
  for (auto& device : all) {
    if (device.input != input || device.id.empty()) continue;
    if (input && !device.monitorOf.empty()) continue;
    numbered.push_back(std::move(device));
  }
  return numbered;
}

std::string DefaultId(IAudioHal& hal, bool input) {
  std::string id;
  hal.defaultDevice(input, id);
  return id;
}

int32_t IndexForUid(IAudioHal& hal, bool input, const std::string& id) {
  if (id.empty()) return -1;
  int32_t index = DefaultId(hal, input).empty() ? 0 : 1;
  for (const auto& device : NumberedDevices(hal, input)) {
    if (device.id == id) return index;
    ++index;
  }
  RTC_LOG(LS_WARNING) << kLogTag << ": no " << (input ? "recording" : "playout")
                      << " index for UID \"" << id << "\"";
  return -1;
}

}  // namespace

std::vector<AudioSourceDeviceInfo> EnumerateAudioOutputDevices(IAudioHal& hal) {
  const std::string defaultId = DefaultId(hal, false);
  std::vector<AudioSourceDeviceInfo> list;
  for (const auto& device : NumberedDevices(hal, false)) {
    list.push_back({device.id, device.name, false, device.id == defaultId});
  }
  RTC_LOG(LS_INFO) << kLogTag << ": enumerated " << list.size() << " output device(s)";
  return list;
}

int32_t AudioOutputDeviceIndexForUid(IAudioHal& hal, const std::string& id) {
  return IndexForUid(hal, false, id);
}

int32_t AudioInputDeviceIndexForUid(IAudioHal& hal, const std::string& id) {
  return IndexForUid(hal, true, id);
}

bool AudioOutputDeviceForIndex(IAudioHal& hal, int32_t index, bool* isDefault, std::string* name,
                               std::string* id) {
  if (index < 0) return false;
  const std::string defaultId = DefaultId(hal, false);
  const auto devices = NumberedDevices(hal, false);
  const AudioHalDevice* found = nullptr;
  bool alias = false;
  if (!defaultId.empty() && index == 0) {
    for (const auto& device : devices) {
      if (device.id == defaultId) found = &device;
    }
    alias = found != nullptr;
  }
  if (found == nullptr) {
    const int32_t position = index - (defaultId.empty() ? 0 : 1);
    if (position < 0 || position >= static_cast<int32_t>(devices.size())) return false;
    found = &devices[static_cast<size_t>(position)];
  }
  if (isDefault != nullptr) *isDefault = alias;
  if (name != nullptr) *name = found->name;
  if (id != nullptr) *id = found->id;
  return true;
}

uint32_t AudioOutputDeviceCount(IAudioHal& hal) {
  const uint32_t alias = DefaultId(hal, false).empty() ? 0 : 1;
  return alias + static_cast<uint32_t>(NumberedDevices(hal, false).size());
}

bool AudioDeviceMuted(IAudioHal& hal, const std::string& id, bool input) {
  bool muted = false;
  return hal.muted(input, id, muted) == AudioHalStatus::kOk && muted;
}

}  // namespace orvan::internal
