// The microphone as an IAudioSource: one MicrophoneCapturer (48000 Hz stereo)
// with the source state machine, volume and mute.
#pragma once

#include <memory>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/capturer_audio_source.h"

namespace orvan::internal {

class MicrophoneAudioSource : public CapturerAudioSource {
 public:
  // Null `hal`: the process's HAL.
  explicit MicrophoneAudioSource(std::shared_ptr<IAudioHal> hal = nullptr);
  ~MicrophoneAudioSource() override;

  AudioSourceType getType() const override { return AUDIO_SOURCE_MICROPHONE; }
  // The capturer's reason of the last failed initialize or start, so that
  // permission, device and format problems can be told apart.
  AudioSourceError lastError() const { return lastFailure(); }

 protected:
  std::unique_ptr<IPcmCapturer> openCapturer(const AudioSourceConfig& config,
                                             AudioSourceError& error) override;
  const char* openFailureMessage() const override;
  std::string initializedMessage() const override;

 private:
  const std::shared_ptr<IAudioHal> hal_;
};

}  // namespace orvan::internal
