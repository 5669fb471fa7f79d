// Mixes a microphone chunk and a system-audio chunk with per-source and
// master gains that move in ramps, never in jumps.
#pragma once

#include <cstdint>

namespace orvan::internal {

// Not thread-safe: the mix thread owns it.
class SmoothAudioMixer {
 public:
  // A gain crosses the whole range 0..1 in this time.
  static constexpr double kRampSeconds = 0.02;

  // Both sources at 0, master at 1: both fade in over the ramp.
  void reset();
  // out = master / max(micGain + loopGain, 1) x (mic x micGain + loop x loopGain)
  // per sample, the gains moving towards their targets (clamped to [0, 1])
  // by at most one ramp step per frame. A null input counts as silence.
  void process(const int16_t* mic, const int16_t* loop, int16_t* out, int frames, int channels,
               int sampleRate, float micTarget, float loopTarget, float masterTarget);

  float microphoneGain() const { return micGain_; }
  float loopbackGain() const { return loopGain_; }
  float masterGain() const { return masterGain_; }

 private:
  float micGain_ = 0.0f;
  float loopGain_ = 0.0f;
  float masterGain_ = 1.0f;
};

}  // namespace orvan::internal
