// One chunk of interleaved signed 16-bit PCM as it leaves a capture source or
// a player. The record does not own the samples.
#ifndef ORVAN_AUDIO_FRAME_H_
#define ORVAN_AUDIO_FRAME_H_

#include <cstdint>
#include <string>

namespace orvan {

struct AudioFrame {
  // frames x channels values; valid only during the call that receives them.
  const int16_t* samples = nullptr;
  int32_t frames = 0;  // samples per channel
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int64_t timestampNs = 0;  // capture time; the clock is the producer's
  // Speed the audio was produced at: 1.0 for captured audio, the current
  // stretch rate for audio a player time-stretched.
  double playbackRate = 1.0;
};

// Anything that consumes PCM chunks (encoders, players). onAudioFrame runs on
// the producer's thread and must not keep `frame.samples` past the call.
class IAudioFrameSink {
 public:
  virtual ~IAudioFrameSink() = default;

  virtual void onAudioFrame(const AudioFrame& frame) = 0;
  virtual std::string sinkName() const = 0;
  virtual bool isReady() const = 0;
};

}  // namespace orvan

#endif  // ORVAN_AUDIO_FRAME_H_
