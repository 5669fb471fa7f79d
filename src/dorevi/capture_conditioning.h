// The small capture stages around the echo canceller, on 16-bit samples:
// pre-amplifier, high-pass filter and noise gate (the voice activity
// detector is voice_activity_detector.h, the gain control gain_control.h).
// Each keeps its state in a record the uplink owns; a stereo pair runs one
// gate record over both channels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::dorevi {

// Every stage below works on 10 ms at 16 kHz (the pre-amplifier on any
// chunk length).
constexpr int kConditioningChunk = 160;

struct PreampState {
  bool initialised = false;
  float current = 0, target = 0;
  // The chunk length of the last call and its reciprocal (the ramp's step).
  size_t length = 0;
  float reciprocal = 0;
};

// Multiplies the chunk by `gain` (fixed by the first call), rounding to
// 16 bits ties to even after limiting; a gain within 2^-15 of 1 leaves
// the samples as they are.
void uplink_preamp(PreampState* state, float gain, int16_t* samples, size_t count);

// The fixed-point second-order high-pass filter of libwebrtc's legacy 16
// kHz capture path: Q13 numerator 4012, -8024, 4012, Q14 denominator 8002,
// -3913 (about -12.5 dB at 50 Hz), the output kept in a high and a low part.
struct HighPassState {
  int16_t x1 = 0, x2 = 0, y1_hi = 0, y1_lo = 0, y2_hi = 0, y2_lo = 0;
};

// In place over kConditioningChunk samples.
void uplink_hpf(HighPassState* state, int16_t* samples);

// Per-sample gate: a sample louder than the threshold opens the gain
// (g = 0.87168556 g + 0.12831444 per sample); quieter samples hold it for
// 1600 samples (100 ms) and then let it decay by 0.99862766 per sample.
struct GateState {
  float gain = 0;
  float gains[kConditioningChunk] = {};
  int32_t hold = 0;
};

// In place over kConditioningChunk samples; threshold above 0.
void uplink_gate(GateState* state, int16_t* samples, int threshold);
// The same over `band_count` bands: band 0 opens and closes the gate,
// every band takes its gains.
void uplink_gate_bands(GateState* state, int16_t* const* bands, int band_count, int threshold);

}  // namespace orvan::dorevi
