// Turns what a capture device delivers (interleaved 16-bit PCM at the
// device's rate and channel count) into 48000 Hz stereo.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio_hal.h"

struct SwrContext;

namespace orvan::internal {

// Not thread-safe: the owner calls it from one thread at a time (the capture
// stream's thread while it runs, the owner's while it is stopped).
class StereoPcmConverter {
 public:
  static constexpr int32_t kOutputRate = 48000;
  static constexpr int32_t kOutputChannels = 2;

  StereoPcmConverter();
  ~StereoPcmConverter();
  StereoPcmConverter(const StereoPcmConverter&) = delete;
  StereoPcmConverter& operator=(const StereoPcmConverter&) = delete;

  // Sets up for `input`. A rate within 0.5 Hz of 48000 is taken as 48000
  // (no resampling). False for a format that cannot be converted.
  bool configure(const AudioStreamFormat& input);
  const AudioStreamFormat& input() const { return input_; }
  bool resampling() const { return resampler_ != nullptr; }

  // Converts `frames` input frames. A mono input goes to both sides; of more
  // channels the first two are kept. Returns the stereo frames produced (0
  // while the resampler fills up, -1 on a resampler failure); they stay in
  // output() until the next call.
  int32_t convert(const int16_t* pcm, int32_t frames);
  const int16_t* output() const { return output_.data(); }

  // Forgets buffered resampler state (after a stop).
  void reset();

 private:
  void freeResampler();

  AudioStreamFormat input_{kOutputRate, kOutputChannels};
  SwrContext* resampler_ = nullptr;
  std::vector<int16_t> stereo_;  // the device's rate, two channels
  std::vector<int16_t> output_;  // grows to the largest chunk seen, then stays
};

}  // namespace orvan::internal
