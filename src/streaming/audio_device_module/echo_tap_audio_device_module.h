// A playout module whose played audio also feeds the echo reference bus,
// with the time it is heard.
#pragma once

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "streaming/audio_device_module/sdk_playout_audio_device_module.h"

namespace orvan::streaming {

// Wraps `inner` (a playout module) so that what it plays reaches the echo
// reference bus, converted to 48000 Hz stereo; every other call is forwarded.
// Null for a null `inner`. The SDK's playout module reports what it hands
// its device and when that is heard, which places the reference exactly;
// any other module is tapped on its transport, each block placed at its
// module's playout delay from when it is asked for. Threads: libwebrtc's
// worker thread for the module methods; the wrapped module's playout thread
// for the audio.
rtc::scoped_refptr<webrtc::AudioDeviceModule> WrapWithEchoReferenceTap(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);
rtc::scoped_refptr<webrtc::AudioDeviceModule> WrapWithEchoReferenceTap(
    rtc::scoped_refptr<internal::SdkPlayoutAudioDeviceModule> inner);

}  // namespace orvan::streaming
