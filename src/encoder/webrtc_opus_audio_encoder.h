// Opus for publishers through libwebrtc's Opus encoder: 48 kHz, 20 ms
// packets, input at any rate that is a multiple of 100 Hz (resampled) and any
// channel count (converted to the encoder's one or two channels).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvan/audio_encoder.h"

namespace orvan::internal {

// A new, uninitialised encoder holding a default configuration.
std::unique_ptr<IAudioEncoder> createWebRTCOpusEncoder();

// The 19-byte Opus identification header of RFC 7845 ("OpusHead", version 1,
// channel mapping family 0, output gain 0).
std::vector<uint8_t> BuildOpusHead(int channels, int inputSampleRate, int preSkip);

}  // namespace orvan::internal
