// The recording module's capture source until microphone and system audio can
// be mixed: one capturer (the microphone or the system audio) with the
// microphone echo processor in front of its frames.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "streaming/audio_device_module/microphone_echo_processor.h"
#include "streaming/audio_device_module/mixed_capture_source.h"

namespace orvan::internal {

// Type MICROPHONE opens the microphone, LOOPBACK the system audio; MIXED is
// refused (initialize returns -1). The gain of the other capturer is stored
// and ignored. Threads as IMixedCaptureSource.
class SingleCaptureSource : public IMixedCaptureSource {
 public:
  SingleCaptureSource();
  ~SingleCaptureSource() override;

  int initialize(AudioSourceConfig config) override;
  void release() override;
  bool isInitialized() const override;
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override;
  AudioSourceType getType() const override;
  AudioSourceState getState() const override;
  AudioSourceConfig getConfig() const override;
  int updateConfig(AudioSourceConfig config) override;
  int getSampleRate() const override;
  int getChannels() const override;
  void setVolume(float volume) override;
  float getVolume() const override;
  void setMuted(bool muted) override;
  bool isMuted() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

  void setMicrophoneVolume(float volume) override;
  void setLoopbackVolume(float volume) override;
  int rebindMicrophone(const std::string& deviceId) override;
  AudioSourceError microphoneStatus() const override;

 private:
  bool capturesMicrophone() const;
  // A capturer for `config` whose frames reach onFrame; null on failure.
  std::unique_ptr<IAudioSource> openInner(const AudioSourceConfig& config);
  void applyGain();
  // On the capturer's thread.
  void onFrame(const AudioFrame& frame);

  AudioSourceConfig config_;
  std::unique_ptr<IAudioSource> inner_;
  std::unique_ptr<streaming::MicrophoneEchoProcessor> echo_;
  std::atomic<float> microphoneVolume_{1.f};
  std::atomic<float> loopbackVolume_{1.f};
  std::atomic<AudioSourceError> microphoneStatus_{AudioSourceError::NONE};
  std::atomic<int> generations_{0};
  std::atomic<int> deliveringGeneration_{0};
  std::mutex deliveryMutex_;
  std::mutex callbackMutex_;
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
  // The capturer's thread only: samples short of a whole 10 ms chunk.
  std::vector<int16_t> pending_;
  int pendingChannels_ = 0;
  int pendingRate_ = 0;
};

}  // namespace orvan::internal
