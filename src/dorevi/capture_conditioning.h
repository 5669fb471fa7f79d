// The small capture stages around the echo canceller: pre-amplifier,
// high-pass filter, noise gate, voice activity detector and gain control.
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

 private:
  float threshold_;
  int hold_samples_;
  int remaining_ = 0;
  float gain_ = 0;
};

// Energy detector against a tracked noise floor, with a short hangover.
class VoiceDetector {
 public:
  void process(const float* x, int n);
  bool active() const { return active_; }

 private:
  float floor_ = -1;
  int hangover_ = 0;
  bool active_ = false;
};

// Digital gain control toward a speech level of -18 dBFS: mode 1 moves a
// virtual capture level (0..255) and derives the gain from it, mode 2 adapts
// the gain directly, mode 3 applies a fixed 9 dB.
class GainControl {
 public:
  bool setMode(int mode);
  int mode() const { return mode_; }
  bool setCaptureLevel(int level);
  int captureLevel() const { return level_; }
  // Far-end speech holds the gain still (its echo is not our talker).
  void setFarActive(bool active) { far_active_ = active; }
  void process(float* x, int n, bool voice);

 private:
  int mode_ = 2;
  int level_ = 128;
  float gain_db_ = 0;
  float applied_ = 1.0f;
  bool far_active_ = false;
};

}  // namespace orvan::dorevi
