// System audio as an IAudioSource: one LoopbackCapturer (the default
// output's monitor) with the source state machine, volume and mute. The
// config's deviceId is ignored.
#pragma once

#include <memory>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/capturer_audio_source.h"

namespace orvan::internal {

class LoopbackAudioSource : public CapturerAudioSource {
 public:
  // Null `hal`: the process's HAL.
  explicit LoopbackAudioSource(std::shared_ptr<IAudioHal> hal = nullptr);
  ~LoopbackAudioSource() override;

  AudioSourceType getType() const override { return AUDIO_SOURCE_LOOPBACK; }

 protected:
  std::unique_ptr<IPcmCapturer> openCapturer(const AudioSourceConfig& config,
                                             AudioSourceError& error) override;
  const char* openFailureMessage() const override;
  std::string initializedMessage() const override;

 private:
  const std::shared_ptr<IAudioHal> hal_;
};

}  // namespace orvan::internal
