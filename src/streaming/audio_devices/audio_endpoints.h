// The SDK's view of the audio devices for identity: which exist, their ids
// and names, direction, presence, the default devices, volume and mute, and a
// watch for changes. Every call asks the sound server afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/audio_hal.h"

namespace orvan::internal {

inline constexpr int32_t kAudioEndpointActive = 1;
inline constexpr int32_t kAudioEndpointNotPresent = 4;

// Device control is available on this platform; a separate communications
// default device is not (PulseAudio has one default per direction).
bool DesktopAudioControlSupported();
bool CommunicationAudioRoleSupported();

// One direction of one device.
struct AudioEndpoint {
  std::string id;    // the server's device name
  std::string name;  // its description
  bool input = false;
  int32_t state = kAudioEndpointActive;  // or kAudioEndpointNotPresent

  bool operator==(const AudioEndpoint&) const = default;
};

// Keys order outputs before inputs, then ids bytewise (a prefix first).
using AudioEndpointKey = std::pair<bool, std::string>;

struct AudioEndpointSnapshot {
  std::map<AudioEndpointKey, AudioEndpoint> endpoints;
  std::string defaultOutput;
  std::string communicationsOutput;  // always empty here
  std::string defaultInput;
  std::string communicationsInput;  // always empty here
};

// A device the SDK offers: not one it made itself, and for inputs not a
// monitor of an output (those carry played sound, not a microphone).
bool IsOfferedAudioDevice(const AudioHalDevice& device);

// 0 and the whole snapshot replaced; 900 (snapshot untouched) when the server
// cannot be asked.
int32_t ReadAudioEndpoints(IAudioHal& hal, AudioEndpointSnapshot& out);
// 0 with the default device's id; 901 for the communications role; 202
// (input) or 205 (output) when there is none; 900 when the server cannot be
// asked. `id` changes only on success.
int32_t ReadDefaultAudioEndpoint(IAudioHal& hal, bool input, bool communications, std::string& id);
// 0 with the value of a present device (empty id: the default); 202 / 205 when
// there is no such present device; 901 without the control; 900 on failure.
int32_t ReadAudioEndpointVolume(IAudioHal& hal, bool input, const std::string& id, float& volume);
int32_t ReadAudioEndpointMute(IAudioHal& hal, bool input, const std::string& id, bool& muted);

// Owns a change watch: `onChange` runs (one call at a time, on a thread of
// the HAL) from creation until destruction returns, never afterwards.
class AudioEndpointWatch {
 public:
  virtual ~AudioEndpointWatch() = default;
};
// Null when the server cannot be watched.
std::unique_ptr<AudioEndpointWatch> WatchAudioEndpoints(IAudioHal& hal,
                                                       std::function<void()> onChange);

}  // namespace orvan::internal
