// The engine's local audio: the microphone switch, whether each session sends
// audio, the volume-indication interval, the speaker route, the device lists,
// and the media scrambling key new peer connections get.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// Threads: the switches, the key and the queries are free-threaded (the
// device calls run on the caller's thread); applyEffectiveLocalAudio runs on
// "engine_ctrl".
class ILocalAudio {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~ILocalAudio() = default;

  // Stores the switch, starts or stops the platform device's capture, then
  // re-applies every session's audio on "engine_ctrl".
  virtual void setMicrophoneEnabled(bool enabled) = 0;
  virtual bool microphoneEnabled() const = 0;
  // Whether the audio source has something to send: the microphone switch,
  // screen sharing for system audio, either for the mixed source.
  virtual bool localAudioAvailable() const = 0;
  // Whether `session` sends audio: available, published and permitted.
  virtual bool audioOut(const SessionPtr& session) const = 0;
  // Starts or stops the call's audio track and the GROUP publisher's audio
  // for `session`, then tells the room. "engine_ctrl".
  virtual void applyEffectiveLocalAudio(const SessionPtr& session) = 0;

  // The interval the call monitor samples volumes at: 0 (off) below 1, at
  // least 100 ms otherwise. Logs the change.
  virtual int32_t volumeIndicationInterval(int32_t requestedMs) const = 0;
  virtual void setAudioRouteToSpeaker(bool toSpeaker) = 0;
  virtual std::vector<AudioDeviceInfo> audioDevices(bool input) const = 0;

  // ERR_INVALID_ARGUMENT for a malformed key (the old one stays); the empty
  // key turns scrambling off. Applies to peer connections made afterwards.
  virtual ErrorCode setXorKey(const std::string& key) = 0;
  virtual std::string xorKey() const = 0;

  // The device selection's choice (empty: the system default). Recording: 0,
  // or -1 when the module does not know the id or refuses it. Playout: 0, 1
  // for an id the module does not know, 900 when the module refused it.
  virtual int32_t applyRecordingDevice(const std::string& deviceId) = 0;
  virtual int32_t applyPlaybackDevice(const std::string& deviceId) = 0;
};

}  // namespace orvan
