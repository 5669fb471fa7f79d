// What the recording module needs of its capture source: an audio source
// over the microphone and the system audio with a gain for each, a microphone
// that can be swapped in place, and the microphone's standing failure.
#pragma once

#include <string>

#include "streaming/audio_sources/audio_source.h"

namespace orvan::internal {

// The mixed audio source implements this. Lifecycle calls come from one
// thread at a time (the module's, under its main mutex); gains from any
// thread.
class IMixedCaptureSource : public IAudioSource {
 public:
  // Clamped to [0, 1]; take effect on the next chunk.
  virtual void setMicrophoneVolume(float volume) = 0;
  virtual void setLoopbackVolume(float volume) = 0;
  // Swaps the microphone for `deviceId` (empty: the default input) without
  // stopping the rest of the capture; 0 or -1.
  virtual int rebindMicrophone(const std::string& deviceId) = 0;
  // NONE while the microphone works; why it could not be opened otherwise.
  virtual AudioSourceError microphoneStatus() const = 0;
};

}  // namespace orvan::internal
