#include "streaming/audio_devices/audio_endpoints.h"

#include <vector>

#include "orvan/orvan_types.h"

namespace orvan::internal {
namespace {

int32_t NotFound(bool input) { return input ? ERR_MICROPHONE_NOT_FOUND : ERR_SPEAKER_NOT_FOUND; }

int32_t ToCode(AudioHalStatus status, bool input) {
  switch (status) {
    case AudioHalStatus::kOk:
      return ERR_OK;
    case AudioHalStatus::kNotFound:
      return NotFound(input);
    case AudioHalStatus::kNotSupported:
      return ERR_NOT_SUPPORTED;
    case AudioHalStatus::kFailed:
      break;
  }
  return ERR_INTERNAL_ERROR;
}

class HalEndpointWatch : public AudioEndpointWatch {
 public:
  explicit HalEndpointWatch(std::unique_ptr<IAudioHalWatch> watch) : watch_(std::move(watch)) {}

 private:
  std::unique_ptr<IAudioHalWatch> watch_;
};

}  // namespace

bool DesktopAudioControlSupported() { return true; }
bool CommunicationAudioRoleSupported() { return false; }

bool IsOfferedAudioDevice(const AudioHalDevice& device) {
  if (device.id.empty() || device.id.find(kSdkOwnAudioDeviceMark) != std::string::npos) {
    return false;
  }
  return !device.input || device.monitorOf.empty();
}

int32_t ReadAudioEndpoints(IAudioHal& hal, AudioEndpointSnapshot& out) {
  std::vector<AudioHalDevice> devices;
  if (hal.listDevices(devices) != AudioHalStatus::kOk) return ERR_INTERNAL_ERROR;
  AudioEndpointSnapshot fresh;
  for (const auto& device : devices) {
    if (!IsOfferedAudioDevice(device)) continue;
    fresh.endpoints[{device.input, device.id}] =
        AudioEndpoint{device.id, device.name, device.input,
                      device.present ? kAudioEndpointActive : kAudioEndpointNotPresent};
  }
  ReadDefaultAudioEndpoint(hal, false, false, fresh.defaultOutput);
  ReadDefaultAudioEndpoint(hal, true, false, fresh.defaultInput);
  out = std::move(fresh);
  return ERR_OK;
}

int32_t ReadDefaultAudioEndpoint(IAudioHal& hal, bool input, bool communications, std::string& id) {
  if (communications) return ERR_NOT_SUPPORTED;
  std::string found;
  const AudioHalStatus status = hal.defaultDevice(input, found);
  if (status != AudioHalStatus::kOk) return ToCode(status, input);
  if (found.empty()) return NotFound(input);
  id = std::move(found);
  return ERR_OK;
}

int32_t ReadAudioEndpointVolume(IAudioHal& hal, bool input, const std::string& id, float& volume) {
  return ToCode(hal.volume(input, id, volume), input);
}

int32_t ReadAudioEndpointMute(IAudioHal& hal, bool input, const std::string& id, bool& muted) {
  return ToCode(hal.muted(input, id, muted), input);
}

std::unique_ptr<AudioEndpointWatch> WatchAudioEndpoints(IAudioHal& hal,
                                                       std::function<void()> onChange) {
  auto watch = hal.watch(std::move(onChange));
  if (!watch) return nullptr;
  return std::make_unique<HalEndpointWatch>(std::move(watch));
}

}  // namespace orvan::internal
