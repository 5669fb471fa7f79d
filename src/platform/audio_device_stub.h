// The platform audio device object the engine keeps: it records what it is
// told and lists one fixed device per direction, but moves no audio. Real
// audio runs through the SDK's own audio device modules.
#pragma once

#include <mutex>

#include "platform/audio_device.h"

namespace orvan {

class AudioDeviceStub : public IAudioDevice {
 public:
  AudioDeviceStub() = default;

  int32_t initialize(const AudioConfig& config) override;
  void release() override;
  bool isInitialized() const override;
  int32_t startCapture() override;
  int32_t stopCapture() override;
  bool isCapturing() const override;
  // Stored, never called.
  void setCaptureCallback(CaptureCallback callback) override;
  int32_t startPlayback() override;
  int32_t stopPlayback() override;
  bool isPlaying() const override;
  // Stored, never called.
  void setPlaybackCallback(PlaybackCallback callback) override;
  // The setters store any value and return 0.
  int32_t setCaptureVolume(float volume) override;
  float getCaptureVolume() const override;
  int32_t setPlaybackVolume(float volume) override;
  float getPlaybackVolume() const override;
  int32_t setAudioRouteToSpeaker(bool toSpeaker) override;
  bool isAudioRouteToSpeaker() const override;
  int32_t setMicrophoneMute(bool mute) override;
  bool isMicrophoneMuted() const override;
  std::vector<AudioDeviceInfo> getAvailableDevices(bool input) const override;

  AudioConfig config() const;

 private:
  mutable std::mutex lock_;
  AudioConfig config_;  // 48000 Hz, one channel, 16 bits until initialize
  bool initialized_ = false;
  bool capturing_ = false;
  bool playing_ = false;
  bool routeToSpeaker_ = true;
  bool microphoneMuted_ = false;
  float captureVolume_ = 1.0f;
  float playbackVolume_ = 1.0f;
  CaptureCallback captureCallback_;
  PlaybackCallback playbackCallback_;
};

}  // namespace orvan
