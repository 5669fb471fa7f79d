// The part the microphone and system-audio sources share: the source state
// machine over one capturer, volume and mute applied to the samples, and the
// frame callback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/audio_sources/audio_source.h"
#include "streaming/audio_sources/pcm_capturer.h"

namespace orvan::internal {

// Threads: as IAudioSource. onAudioData runs on the capturer's delivery
// thread; the error callback is never called by these sources, which report
// failures by return values (and the microphone source by lastError()).
class CapturerAudioSource : public IAudioSource {
 public:
  ~CapturerAudioSource() override;

  int initialize(AudioSourceConfig config) override;
  void release() override;
  bool isInitialized() const override;
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override;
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

 protected:
  explicit CapturerAudioSource(const char* tag);

  // Opens a capturer for `config`; null on failure, with the reason in
  // `error`.
  virtual std::unique_ptr<IPcmCapturer> openCapturer(const AudioSourceConfig& config,
                                                     AudioSourceError& error) = 0;
  virtual const char* openFailureMessage() const = 0;
  virtual std::string initializedMessage() const = 0;

  // Reason of the last failed initialize or start.
  AudioSourceError lastFailure() const { return lastFailure_.load(); }
  const AudioSourceConfig& storedConfig() const { return config_; }

 private:
  void setState(AudioSourceState state);
  void onAudioData(const int16_t* samples, int frames, int channels, int sampleRate,
                   int64_t timestampNs);

  const char* const tag_;
  std::unique_ptr<IPcmCapturer> capturer_;
  AudioSourceConfig config_;
  // Written by the owner's thread only; atomic so that other threads may read it.
  std::atomic<AudioSourceState> state_{AudioSourceState::UNINITIALIZED};
  std::atomic<AudioSourceError> lastFailure_{AudioSourceError::NONE};
  mutable std::mutex callbackLock_;
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  std::vector<int16_t> scratch_;  // delivery thread only; only grows
};

}  // namespace orvan::internal
