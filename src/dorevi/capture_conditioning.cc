#include "dorevi/capture_conditioning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvan::dorevi {
namespace {

// Gains this close to 1 (2^-15) leave the samples untouched.
constexpr float kUnityLow = 0.999969482421875f;
constexpr float kUnityHigh = 1.000030517578125f;

// High-pass filter: Q13 numerator, Q14 denominator, output clamp.
constexpr int32_t kHpfB0 = 4012, kHpfB1 = -8024, kHpfB2 = 4012;
constexpr int32_t kHpfA1 = 8002, kHpfA2 = -3913;
constexpr int32_t kHpfAccMin = -134219776, kHpfAccMax = 134215679;

// Gate: attack and decay per sample, hold in samples.
constexpr float kGateAttackKeep = 0.87168556f, kGateAttackTake = 0.12831444f;
constexpr float kGateDecayKeep = 0.99862766f, kGateDecayTake = 0.0013723373f;
constexpr int32_t kGateHoldSamples = 1600;

}  // namespace

void uplink_preamp(PreampState* state, float gain, int16_t* samples, size_t count) {
  if (count == 0) return;
  if (!state->initialised) {
    state->current = gain;
    state->target = gain;
    state->initialised = true;
  }
  if (count != state->length) {
    state->length = count;
    state->reciprocal = 1.0f / static_cast<float>(count);
  }
  const float current = state->current, target = state->target;
  const bool ramp = current != target;
  const bool unity = target >= kUnityLow && target <= kUnityHigh;
  const float step = (target - current) * state->reciprocal;
  float g = current;
  for (size_t i = 0; i < count; ++i) {
    float v = samples[i];
    if (ramp) {
      v *= g;
      g += step;
    } else if (!unity) {
      v *= target;
    }
    v = std::clamp(v, -32768.0f, 32767.0f);
    samples[i] = static_cast<int16_t>(std::nearbyint(v));  // default mode: ties to even
  }
  state->current = target;
}

void uplink_hpf(HighPassState* s, int16_t* samples) {
  for (int i = 0; i < kConditioningChunk; ++i) {
    const int32_t x = samples[i];
    const int32_t low = (s->y1_lo * kHpfA1 + kHpfA2 * s->y2_lo) >> 15;
    const int32_t acc = 2 * (s->y1_hi * kHpfA1 + kHpfA2 * s->y2_hi + low) + kHpfB0 * x + kHpfB1 * s->x1 + kHpfB2 * s->x2;
    s->x2 = s->x1;
    s->x1 = static_cast<int16_t>(x);
    s->y2_hi = s->y1_hi;
    s->y2_lo = s->y1_lo;
    s->y1_hi = static_cast<int16_t>(acc >> 13);
    s->y1_lo = static_cast<int16_t>((static_cast<uint32_t>(acc) << 2) & 0x7FF8u);
    samples[i] = static_cast<int16_t>((std::clamp(acc, kHpfAccMin, kHpfAccMax) + 2048) >> 12);
  }
}

void uplink_gate_bands(GateState* state, int16_t* const* bands, int band_count, int threshold) {
  const float limit = static_cast<float>(threshold);
  const int16_t* x = bands[0];
  float g = state->gain;
  for (int i = 0; i < kConditioningChunk; ++i) {
    const float magnitude = static_cast<float>(static_cast<uint16_t>(std::abs(static_cast<int32_t>(x[i]))));
    const float t = magnitude > limit ? 1.0f : 0.0f;
    if (t > g) {
      state->hold = 0;
      g = kGateAttackKeep * g + kGateAttackTake * t;
    } else if (t < g) {
      if (state->hold >= kGateHoldSamples) {
        g = kGateDecayKeep * g + kGateDecayTake * t;
      } else {
        ++state->hold;
      }
    }
    state->gains[i] = g;
  }
  // Sample i takes the gain after sample i - 1: the gate reacts one sample late.
  for (int b = 0; b < band_count; ++b) {
    int16_t* y = bands[b];
    float applied = state->gain;
    for (int i = 0; i < kConditioningChunk; ++i) {
      y[i] = static_cast<int16_t>(static_cast<float>(y[i]) * applied);  // toward zero
      applied = state->gains[i];
    }
  }
  state->gain = g;
}

void uplink_gate(GateState* state, int16_t* samples, int threshold) {
  int16_t* const bands[1] = {samples};
  uplink_gate_bands(state, bands, 1, threshold);
}

}  // namespace orvan::dorevi
