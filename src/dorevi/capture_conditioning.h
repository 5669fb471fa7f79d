// The small capture stages around the echo canceller: pre-amplifier,
// high-pass filter and noise gate (the voice activity detector is
// voice_activity_detector.h, the gain control gain_control.h).
#pragma once

#include <cstdint>

namespace orvan::dorevi {

// Second-order Butterworth high-pass at 80 Hz.
class HighPass {
 public:
  explicit HighPass(int rate_hz);
  void process(float* x, int n);

 private:
  float b0_, b1_, b2_, a1_, a2_;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Opens when a sample's magnitude passes the threshold, stays open 100 ms
// after the last such sample, and fades in and out over a chunk.
class NoiseGate {
 public:
  NoiseGate(int rate_hz, int threshold);
  void process(float* x, int n);
  // The same over `count` bands of n samples: band 0 opens and closes the
  // gate, every band takes its gain.
  void processBands(float* const* bands, int count, int n);

 private:
  float threshold_;
  int hold_samples_;
  int remaining_ = 0;
  float gain_ = 0;
};

}  // namespace orvan::dorevi
