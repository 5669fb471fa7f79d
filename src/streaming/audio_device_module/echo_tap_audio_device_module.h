// A playout module whose every played 10 ms block also feeds the echo
// reference bus.
#pragma once

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

namespace orvan::streaming {

// Wraps `inner` (a playout module) so that what it plays reaches the echo
// reference bus, converted to 48000 Hz stereo; every other call is forwarded.
// Null for a null `inner`. Threads: libwebrtc's worker thread for the module
// methods; the wrapped module's playout thread for the audio.
rtc::scoped_refptr<webrtc::AudioDeviceModule> WrapWithEchoReferenceTap(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

}  // namespace orvan::streaming
