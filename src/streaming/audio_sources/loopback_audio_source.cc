#include "streaming/audio_sources/loopback_audio_source.h"

#include <string>
#include <utility>

#include "streaming/audio_sources/loopback_capturer.h"

namespace orvan::internal {

LoopbackAudioSource::LoopbackAudioSource(std::shared_ptr<IAudioHal> hal)
    : CapturerAudioSource("LoopbackAudioSource"), hal_(std::move(hal)) {}

LoopbackAudioSource::~LoopbackAudioSource() = default;

std::unique_ptr<IPcmCapturer> LoopbackAudioSource::openCapturer(const AudioSourceConfig&,
                                                                AudioSourceError& error) {
  auto capturer = std::make_unique<LoopbackCapturer>(hal_);
  if (!capturer->Initialize()) {
    error = capturer->lastError();
    return nullptr;
  }
  return capturer;
}

const char* LoopbackAudioSource::openFailureMessage() const {
  return "Failed to initialize loopback capturer";
}

std::string LoopbackAudioSource::initializedMessage() const { return "Initialized"; }

}  // namespace orvan::internal
