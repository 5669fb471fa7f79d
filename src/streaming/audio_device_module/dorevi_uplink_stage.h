// The uplink processing library ("dorevi") as a stage of the microphone echo
// processor: made with the SDK's fixed configuration, fed one 10 ms chunk of
// reference and microphone at a time.
#pragma once

#include <cstdint>

#include "orvan/dorevi/aec_uplink.h"

namespace orvan::streaming {

// Not thread-safe: the owning processor serialises every call.
class DoreviUplinkStage {
 public:
  // The library's instance, or an empty stage (logged) when it cannot be made.
  // nlpMode is [audio].aec_nlp after its check.
  explicit DoreviUplinkStage(int nlpMode);
  ~DoreviUplinkStage();
  DoreviUplinkStage(const DoreviUplinkStage&) = delete;
  DoreviUplinkStage& operator=(const DoreviUplinkStage&) = delete;

  bool ok() const { return uplink_ != nullptr; }
  // The nlp mode asked for: [audio].aec_nlp, 2 when absent or outside 0..2
  // (logged).
  static int ConfiguredNlpMode();
  // One chunk of 480 frames at 48 kHz: the reference (stereo) and the
  // microphone (1 or 2 channels, in place; every channel gets the cleaned
  // mono). 0 or the library's error code; on error the microphone is kept.
  int process(const int16_t* referenceStereo, int16_t* mic, int channels);

 private:
  aec_uplink* uplink_ = nullptr;
};

}  // namespace orvan::streaming
