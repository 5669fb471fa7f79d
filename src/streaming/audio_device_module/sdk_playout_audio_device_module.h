// A libwebrtc audio device module that only plays: remote audio rendered on a
// local output device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "streaming/audio_device_module/no_volume_audio_device_module.h"
#include "streaming/audio_output/audio_output_device.h"

namespace orvan::internal {

// What a playout module just handed its device (interleaved 16-bit frames
// in the device's format) and the steady-clock time its first frame is
// heard. Called on the device's render thread.
using PlayedAudioObserver = std::function<void(const int16_t* pcm, size_t frames, size_t channels,
                                               int sampleRate, int64_t playTimeNs)>;

// Plays through its output, pulling 10 ms blocks from the registered
// transport and cutting them to the device's callback sizes. Recording
// methods are inert. Threads: module methods on libwebrtc's worker thread;
// the audio on the output's render thread.
class SdkPlayoutAudioDeviceModule : public NoVolumeAudioDeviceModule {
 public:
  // Installs the observer of everything played (null removes it). Any
  // thread; once it returns, the previous observer is no longer called.
  virtual void setPlayedAudioObserver(PlayedAudioObserver observer) = 0;
};

// Plays through `output` (null: the platform's output). Null when no output
// can be made.
rtc::scoped_refptr<SdkPlayoutAudioDeviceModule> CreateSdkPlayoutAudioDeviceModule(
    std::unique_ptr<AudioOutputDevice> output = nullptr);

}  // namespace orvan::internal
