// A test source whose picture and sound carry marks that survive encoding:
// about once a second (at uneven gaps) a white flash frame and, at the same
// instant on the same clock, a 1 kHz beep of 100 ms; every frame paints a time code (the
// wall-clock milliseconds, 24 bits as black and white blocks). Read back
// from what a player pulled, the marks give A/V sync and latency.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvan/audio_frame.h"
#include "orvan/video_frame.h"

namespace orvan::test {

inline constexpr int kPatternAudioRate = 48000;
inline constexpr int kTimeCodeBits = 24;

// Milliseconds of the wall clock, modulo 2^24 (the painted code's range).
uint32_t TimeCodeNowMs();
// Difference a - b on the 24-bit circle, in -2^23 .. 2^23.
int32_t TimeCodeDiffMs(uint32_t a, uint32_t b);

// One I420 frame: a moving bar on a gradient, the time code in the top rows,
// and all white when `flash`.
std::shared_ptr<IVideoFrame> MakePatternFrame(int width, int height, int64_t index, bool flash, uint32_t timeCode,
                                              int64_t timestampNs);
// Reads the time code back from a gray picture of the whole frame at any
// scale (rows x cols bytes); -1 when the blocks cannot be told apart.
int64_t ReadTimeCode(const uint8_t* gray, int width, int height);

// Feeds a sink with frames at `fps` and stereo PCM in 10 ms chunks, both on
// one steady clock, until stopped. The marks come at uneven gaps.
class AvPatternFeeder {
 public:
  using VideoSink = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using AudioSink = std::function<void(const AudioFrame&)>;

  AvPatternFeeder(int width, int height, int fps, VideoSink video, AudioSink audio);
  ~AvPatternFeeder();
  void start();
  void stop();
  int64_t framesSent() const { return frames_.load(); }

 private:
  void run();

  const int width_, height_, fps_;
  VideoSink video_;
  AudioSink audio_;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> frames_{0};
  std::thread thread_;
};

// Mark times (seconds on the file's timeline) found in a media file by
// ffmpeg: flash frames (mean luma over 200) and beep onsets.
struct MarkTimes {
  std::vector<double> flashes;
  std::vector<double> beeps;
  std::string log;
};
MarkTimes FindMarks(const std::string& file);

// Flashes and beeps lined up by the one shift that matches most of them:
// beep - flash of each matched pair, in milliseconds.
std::vector<double> PairOffsetsMs(const MarkTimes& marks);

}  // namespace orvan::test
