// The unit of the echo reference: 10 ms of what the machine plays.
#pragma once

#include <array>
#include <cstdint>

namespace orvan::streaming {

inline constexpr int kEchoReferenceRateHz = 48000;
inline constexpr int kEchoReferenceChannels = 2;
inline constexpr int kEchoReferenceFrames = 480;  // 10 ms at 48000 Hz

// 48000 Hz stereo, interleaved signed 16-bit: 480 frames x 2 channels.
using EchoReferenceChunk = std::array<int16_t, kEchoReferenceFrames * kEchoReferenceChannels>;

}  // namespace orvan::streaming
