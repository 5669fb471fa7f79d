// Whether the linked libwebrtc's gain controller 2 can tell speech from
// other sound. Its adaptive digital gain raises the level of whatever its
// voice detector calls speech; builds without the detector's network (Debian
// leaves RNNoise out) answer "speech" for every frame that is not silent, so
// the gain follows residual echo and room noise up. The SDK's microphone
// processing and libzembra's full variant both ask before enabling it.
#pragma once

#include "modules/audio_processing/agc2/vad_wrapper.h"

namespace orvan::internal {

// True when `detector` (fed at sample_rate_hz) does not call half a second of
// white noise speech.
bool RejectsWhiteNoise(webrtc::VoiceActivityDetectorWrapper& detector, int sample_rate_hz);

// RejectsWhiteNoise for the controller's own detector; computed once per
// process (about a millisecond) and safe to call from any thread.
bool GainControlDetectsVoice();

}  // namespace orvan::internal
