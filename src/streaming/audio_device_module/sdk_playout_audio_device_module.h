// A libwebrtc audio device module that only plays: remote audio rendered on a
// local output device.
#pragma once

#include <memory>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "streaming/audio_output/audio_output_device.h"

namespace orvan::internal {

// Plays through `output` (null: the platform's output), pulling 10 ms blocks
// from the registered transport and cutting them to the device's callback
// sizes. Recording methods are inert. Null when no output can be made.
// Threads: module methods on libwebrtc's worker thread; the audio on the
// output's render thread.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateSdkPlayoutAudioDeviceModule(
    std::unique_ptr<AudioOutputDevice> output = nullptr);

}  // namespace orvan::internal
