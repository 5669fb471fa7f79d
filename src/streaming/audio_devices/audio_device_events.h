// Device change events: the differences between two endpoint snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/audio_devices/audio_endpoints.h"

namespace orvan::internal {

// Event types and roles, as the C API numbers them.
inline constexpr int32_t kAudioDeviceEventAdded = 0;
inline constexpr int32_t kAudioDeviceEventRemoved = 1;
inline constexpr int32_t kAudioDeviceEventChanged = 2;  // presence or name
inline constexpr int32_t kAudioDeviceEventDefaultChanged = 3;
inline constexpr int32_t kAudioDeviceEventPresent = 4;  // listed when a callback is installed

inline constexpr int32_t kAudioDeviceRoleNone = 0;
inline constexpr int32_t kAudioDeviceRoleDefault = 1;
inline constexpr int32_t kAudioDeviceRoleCommunications = 2;

struct OwnedAudioDeviceEvent {
  int32_t type = kAudioDeviceEventPresent;
  std::string deviceId;
  std::string name;
  bool isInput = false;
  int32_t state = kAudioEndpointActive;
  int32_t role = kAudioDeviceRoleNone;

  bool operator==(const OwnedAudioDeviceEvent&) const = default;
};

// In order: one event per endpoint of `current` (present when `initial`, else
// added or changed), then removed endpoints, then default changes (output then
// input; role 1, then role 2 when `communicationsRole`). Initially every
// default is reported, even an absent one (empty id, state 4).
std::vector<OwnedAudioDeviceEvent> DiffAudioDevices(const AudioEndpointSnapshot& previous,
                                                    const AudioEndpointSnapshot& current,
                                                    bool initial, bool communicationsRole);

}  // namespace orvan::internal
