// The one place that turns an AudioSourceType into a capture source, and that
// lists the machine's microphones and speakers for the rest of the SDK.
#pragma once

#include <memory>
#include <vector>

#include "streaming/audio_sources/audio_source.h"

namespace orvan {

// Stateless; every operation may be called from any thread. Sources come
// back constructed only: the caller calls initialize(config).
class AudioSourceFactory {
 public:
  // MICROPHONE, LOOPBACK and MIXED give their source; every other type gives
  // an empty pointer after one log line. The mixed source made here has no
  // echo processor: owners that cancel echo construct it themselves.
  static std::unique_ptr<IAudioSource> create(const AudioSourceConfig& config);
  static std::unique_ptr<IAudioSource> createMicrophoneSource();
  static std::unique_ptr<IAudioSource> createLoopbackSource();
  static std::unique_ptr<IAudioSource> createMixedSource();
  static std::unique_ptr<IAudioSource> createScreenCaptureSource();  // always empty

  static std::vector<AudioSourceDeviceInfo> enumerateMicrophones();
  static std::vector<AudioSourceDeviceInfo> enumerateSpeakers();
};

}  // namespace orvan
