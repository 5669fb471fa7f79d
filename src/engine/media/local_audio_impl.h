// ILocalAudio over the engine context.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/engine_context.h"
#include "engine/media/local_audio.h"

namespace orvan {

class LocalAudioImpl final : public ILocalAudio {
 public:
  explicit LocalAudioImpl(IEngineContext& context);

  void setMicrophoneEnabled(bool enabled) override;
  bool microphoneEnabled() const override { return microphoneEnabled_.load(); }
  bool localAudioAvailable() const override;
  bool audioOut(const SessionPtr& session) const override;
  void applyEffectiveLocalAudio(const SessionPtr& session) override;
  int32_t volumeIndicationInterval(int32_t requestedMs) const override;
  void setAudioRouteToSpeaker(bool toSpeaker) override;
  std::vector<AudioDeviceInfo> audioDevices(bool input) const override;
  ErrorCode setXorKey(const std::string& key) override;
  std::string xorKey() const override;
  int32_t applyRecordingDevice(const std::string& deviceId) override;
  int32_t applyPlaybackDevice(const std::string& deviceId) override;

 private:
  IEngineContext& context_;
  std::atomic<bool> microphoneEnabled_{false};
  mutable std::mutex keyLock_;
  std::string xorKey_;
  // The devices last applied to the call's audio device module.
  std::mutex recordingDeviceLock_;
  std::optional<std::string> recordingDevice_;
  std::mutex playoutDeviceLock_;
  std::optional<std::string> playoutDevice_;
};

}  // namespace orvan
