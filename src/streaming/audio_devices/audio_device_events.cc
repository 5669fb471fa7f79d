#include "streaming/audio_devices/audio_device_events.h"

namespace orvan::internal {
namespace {

OwnedAudioDeviceEvent EndpointEvent(int32_t type, const AudioEndpoint& endpoint, int32_t state) {
  return {type, endpoint.id, endpoint.name, endpoint.input, state, kAudioDeviceRoleNone};
}

const std::string& DefaultOf(const AudioEndpointSnapshot& snapshot, bool input, int32_t role) {
  if (role == kAudioDeviceRoleCommunications) {
    return input ? snapshot.communicationsInput : snapshot.communicationsOutput;
  }
  return input ? snapshot.defaultInput : snapshot.defaultOutput;
}

}  // namespace

std::vector<OwnedAudioDeviceEvent> DiffAudioDevices(const AudioEndpointSnapshot& previous,
                                                    const AudioEndpointSnapshot& current,
                                                    bool initial, bool communicationsRole) {
  std::vector<OwnedAudioDeviceEvent> events;
  for (const auto& [key, endpoint] : current.endpoints) {
    if (initial) {
      events.push_back(EndpointEvent(kAudioDeviceEventPresent, endpoint, endpoint.state));
      continue;
    }
    const auto before = previous.endpoints.find(key);
    if (before == previous.endpoints.end()) {
      events.push_back(EndpointEvent(kAudioDeviceEventAdded, endpoint, endpoint.state));
    } else if (before->second.state != endpoint.state || before->second.name != endpoint.name) {
      events.push_back(EndpointEvent(kAudioDeviceEventChanged, endpoint, endpoint.state));
    }
  }
  if (!initial) {
    for (const auto& [key, endpoint] : previous.endpoints) {
      if (current.endpoints.count(key) == 0) {
        events.push_back(EndpointEvent(kAudioDeviceEventRemoved, endpoint, kAudioEndpointNotPresent));
      }
    }
  }
  for (const bool input : {false, true}) {
    for (const int32_t role : {kAudioDeviceRoleDefault, kAudioDeviceRoleCommunications}) {
      if (role == kAudioDeviceRoleCommunications && !communicationsRole) continue;
      const std::string& id = DefaultOf(current, input, role);
      if (!initial && id == DefaultOf(previous, input, role)) continue;
      OwnedAudioDeviceEvent event{kAudioDeviceEventDefaultChanged, id, "", input,
                                  kAudioEndpointNotPresent, role};
      const auto found = current.endpoints.find({input, id});
      if (found != current.endpoints.end()) {
        event.name = found->second.name;
        event.state = found->second.state;
      }
      events.push_back(std::move(event));
    }
  }
  return events;
}

}  // namespace orvan::internal
