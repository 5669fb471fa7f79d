// Changes the tempo of decoded audio without changing its pitch (SoundTouch)
// and stamps the resulting blocks with the media time they carry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace orvan::internal {

// Not thread-safe: one player thread uses it.
class AudioTempoStretcher {
 public:
  struct Block {
    std::vector<int16_t> samples;  // interleaved
    int channels = 0;
    int sampleRate = 0;
    int64_t pts = 0;  // nanoseconds of media time
  };

  AudioTempoStretcher();
  ~AudioTempoStretcher();
  AudioTempoStretcher(const AudioTempoStretcher&) = delete;
  AudioTempoStretcher& operator=(const AudioTempoStretcher&) = delete;

  // A rate below 0.01 means 1.0. A real change forgets buffered audio and
  // restarts the stamping at the next block.
  void setRate(double rate);
  double rate() const { return rate_; }
  // Forgets buffered audio; the next block starts the stamping again.
  void reset();
  // Stretches `frames` frames stamped `ptsNs` into `out` (cleared first). At
  // rate 1.0 the input comes back as one block unchanged.
  void process(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ptsNs,
               std::vector<Block>& out);
  // At the end of the stream: the audio still inside the stretcher.
  void drain(std::vector<Block>& out);

 private:
  void collect(std::vector<Block>& out);

  std::unique_ptr<soundtouch::SoundTouch> processor_;
  double rate_ = 1.0;
  int channels_ = 0;
  int sampleRate_ = 0;
  double appliedTempo_ = -1.0;
  bool started_ = false;
  int64_t basePts_ = 0;
  uint64_t outputFrames_ = 0;  // produced since the base
  std::vector<float> input_;     // scratch, grows to the largest block
  std::vector<float> received_;  // scratch, one receive at most
};

}  // namespace orvan::internal
