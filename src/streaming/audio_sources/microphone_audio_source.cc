#include "streaming/audio_sources/microphone_audio_source.h"

#include <string>
#include <utility>

#include "streaming/audio_sources/microphone_capturer.h"

namespace orvan::internal {

MicrophoneAudioSource::MicrophoneAudioSource(std::shared_ptr<IAudioHal> hal)
    : CapturerAudioSource("MicrophoneAudioSource"), hal_(std::move(hal)) {}

MicrophoneAudioSource::~MicrophoneAudioSource() = default;

std::unique_ptr<IPcmCapturer> MicrophoneAudioSource::openCapturer(const AudioSourceConfig& config,
                                                                  AudioSourceError& error) {
  auto capturer = std::make_unique<MicrophoneCapturer>(hal_);
  const bool opened =
      config.deviceId.empty() ? capturer->Initialize() : capturer->Initialize(config.deviceId);
  if (!opened) {
    error = capturer->lastError();
    return nullptr;
  }
  return capturer;
}

const char* MicrophoneAudioSource::openFailureMessage() const {
  return "Failed to initialize microphone capturer";
}

std::string MicrophoneAudioSource::initializedMessage() const {
  return "Initialized (sampleRate=" + std::to_string(storedConfig().sampleRate) +
         ", channels=" + std::to_string(storedConfig().channels) + ")";
}

}  // namespace orvan::internal
