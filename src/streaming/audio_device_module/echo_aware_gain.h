// The microphone pipeline's adaptive digital gain, kept off what is only
// the echo's residue: after a canceller, what is left of the far end is
// quiet and speech-like, and a gain that adapts to it lifts it back towards
// speech level (and starts the near end too loud).
#pragma once

#include <cstdint>

#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace orvan::streaming {

// Not thread-safe: used under the echo processor's lock.
class EchoAwareGain {
 public:
  // A chunk is the echo's residue when the far end plays at least this
  // loud and the canceller removed at least kResidueDb of the microphone.
  static constexpr double kFarEndActiveDbfs = -60.0;
  static constexpr double kResidueDb = 6.0;
  // Chunks after the last residue that still go without gain (a residue
  // comes and goes with the far end's syllables).
  static constexpr int kHoldChunks = 10;

  // `config`: the gain alone (MicrophoneGainConfig).
  explicit EchoAwareGain(const webrtc::AudioProcessing::Config& config);

  void initialize();
  // One chunk of 480 frames at 48000 Hz, in place. The powers (mean square
  // of 16-bit samples) of the far end and of the microphone before and after
  // the canceller decide whether it is residue. 0 or the pipeline's error
  // (the chunk is then unchanged).
  int process(int16_t* samples, int channels, double farEndPower, double microphonePower,
              double cancelledPower);
  // Chunks so far that went without gain.
  int64_t residueChunks() const { return residueChunks_; }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> gain_;
  int hold_ = 0;
  int64_t residueChunks_ = 0;
};

// The power (mean square) of `count` 16-bit samples.
double MeanSquare(const int16_t* samples, size_t count);

}  // namespace orvan::streaming
