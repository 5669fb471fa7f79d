// The platform audio device object the engine keeps beside its audio modules.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "orvan/engine_types.h"

namespace orvan {

struct AudioConfig {
  int32_t sampleRate = 48000;
  int32_t channels = 1;
  int32_t bitsPerSample = 16;
};

// Called from the owner's threads; the owner serialises its calls.
class IAudioDevice {
 public:
  using CaptureCallback =
      std::function<void(const int16_t* pcm, int32_t, int32_t, int32_t, int64_t)>;
  using PlaybackCallback = std::function<int32_t(int16_t* pcm, int32_t, int32_t, int32_t)>;

  virtual ~IAudioDevice() = default;

  virtual int32_t initialize(const AudioConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int32_t startCapture() = 0;
  virtual int32_t stopCapture() = 0;
  virtual bool isCapturing() const = 0;
  virtual void setCaptureCallback(CaptureCallback callback) = 0;
  virtual int32_t startPlayback() = 0;
  virtual int32_t stopPlayback() = 0;
  virtual bool isPlaying() const = 0;
  virtual void setPlaybackCallback(PlaybackCallback callback) = 0;
  virtual int32_t setCaptureVolume(float volume) = 0;
  virtual float getCaptureVolume() const = 0;
  virtual int32_t setPlaybackVolume(float volume) = 0;
  virtual float getPlaybackVolume() const = 0;
  virtual int32_t setAudioRouteToSpeaker(bool toSpeaker) = 0;
  virtual bool isAudioRouteToSpeaker() const = 0;
  virtual int32_t setMicrophoneMute(bool mute) = 0;
  virtual bool isMicrophoneMuted() const = 0;
  virtual std::vector<AudioDeviceInfo> getAvailableDevices(bool input) const = 0;
};

}  // namespace orvan
