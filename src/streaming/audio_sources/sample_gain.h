// Volume and mute applied to captured 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::internal {

// Below this a volume scales the samples; at or above it chunks pass unchanged.
inline constexpr float kUnityVolumeThreshold = 0.999f;

// out[i] = in[i] x gain, clamped to the 16-bit range and truncated toward
// zero. `in` and `out` may be the same buffer.
void ScaleSamples(const int16_t* in, int16_t* out, size_t count, float gain);

}  // namespace orvan::internal
