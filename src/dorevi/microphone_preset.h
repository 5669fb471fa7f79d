// The configuration the SDK's microphone echo processor gives the library:
// 48 kHz in and out, echo cancellation at 16 kHz with a 48 ms filter, noise
// suppression on, gain control off.
#pragma once

#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {

// nlp_mode is passed through unchecked (0..2 are valid).
aec_uplink_config MicrophonePreset(int nlp_mode);

}  // namespace orvan::dorevi
