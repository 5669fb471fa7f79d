// The capture source the recording module builds: the mixed audio source,
// with the microphone echo processor when its configuration asks for echo
// cancellation.
#pragma once

#include <memory>

#include "streaming/audio_sources/mixed_capture_source.h"

namespace orvan::internal {

// Uninitialised; the module calls initialize(config).
std::unique_ptr<IMixedCaptureSource> CreateMixedCaptureSource();

}  // namespace orvan::internal
