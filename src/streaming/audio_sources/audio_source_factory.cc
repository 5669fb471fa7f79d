#include "streaming/audio_sources/audio_source_factory.h"

#include <string>

#include "platform/audio_hal.h"
#include "rtc_base/logging.h"
#include "streaming/audio_devices/audio_output_devices.h"
#include "streaming/audio_sources/loopback_audio_source.h"
#include "streaming/audio_sources/microphone_audio_source.h"
#include "streaming/audio_sources/microphone_capturer.h"
#include "streaming/audio_sources/mixed_audio_source.h"

namespace orvan {

namespace {

constexpr char kTag[] = "AudioSourceFactory";

}  // namespace

std::unique_ptr<IAudioSource> AudioSourceFactory::create(const AudioSourceConfig& config) {
  switch (static_cast<int32_t>(config.type)) {
    case AUDIO_SOURCE_MICROPHONE:
      return createMicrophoneSource();
    case AUDIO_SOURCE_LOOPBACK:
      return createLoopbackSource();
    case AUDIO_SOURCE_MIXED:
      return createMixedSource();
    case AUDIO_SOURCE_SCREEN_CAPTURE:
      return createScreenCaptureSource();
    case AUDIO_SOURCE_FILE:
      RTC_LOG(LS_WARNING) << kTag << ": File audio source not implemented yet";
      return nullptr;
    case AUDIO_SOURCE_CUSTOM:
      RTC_LOG(LS_WARNING) << kTag << ": Custom audio source requires manual creation";
      return nullptr;
    default:
      RTC_LOG(LS_ERROR) << kTag << ": Unknown audio source type";
      return nullptr;
  }
}

std::unique_ptr<IAudioSource> AudioSourceFactory::createMicrophoneSource() {
  return std::make_unique<internal::MicrophoneAudioSource>();
}

std::unique_ptr<IAudioSource> AudioSourceFactory::createLoopbackSource() {
  return std::make_unique<internal::LoopbackAudioSource>();
}

std::unique_ptr<IAudioSource> AudioSourceFactory::createMixedSource() {
  return std::make_unique<internal::MixedAudioSource>();
}

std::unique_ptr<IAudioSource> AudioSourceFactory::createScreenCaptureSource() {
  RTC_LOG(LS_ERROR) << kTag << ": Screen capture audio source not supported on this platform";
  return nullptr;
}

std::vector<AudioSourceDeviceInfo> AudioSourceFactory::enumerateMicrophones() {
  return internal::MicrophoneCapturer::enumerateInputDevices();
}

std::vector<AudioSourceDeviceInfo> AudioSourceFactory::enumerateSpeakers() {
  return internal::EnumerateAudioOutputDevices(*internal::ProcessAudioHal());
}

}  // namespace orvan
