// A test source whose picture and sound carry marks that survive encoding:
// about once a second (at uneven gaps) a white flash frame and, at the same
// instant on the same clock, a 1 kHz beep of 100 ms; every frame paints a time code (the
// wall-clock milliseconds, 24 bits as black and white blocks, and their complement). Read back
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
inline constexpr int kBeepHz = 1000;
inline constexpr int kBeepMs = 100;
// A flash frame's mean luma is above this after encoding (the time code band
// keeps it a little under the painted white).
inline constexpr int kFlashMeanLuma = 200;

// Milliseconds of the wall clock, modulo 2^24 (the painted code's range).
uint32_t TimeCodeNowMs();
// Difference a - b on the 24-bit circle, in -2^23 .. 2^23.
int32_t TimeCodeDiffMs(uint32_t a, uint32_t b);

// What one frame of the pattern shows, and when it is due on the steady clock.
struct PatternFrame {
  int64_t index = 0;
  bool flash = false;
  uint32_t timeCode = 0;
  int64_t timestampNs = 0;
};

// One block of the painted time code, in pixels of a width x height picture.
struct CodeBlock {
  int x, y, width, height;
  bool white;
};
// The time code's blocks: a white and a black reference, then the bits, MSB
// first, along the top band; below it a band of their complements.
std::vector<CodeBlock> TimeCodeBlocks(int width, int height, uint32_t timeCode);

// Where the moving bar's centre is on frame `index` (80 pixels wide).
int PatternBarCentre(int width, int64_t index);

// One I420 frame: a moving bar on a gradient, the time code and its
// complement in the top rows, and all white when `flash`.
std::shared_ptr<IVideoFrame> MakePatternFrame(int width, int height, const PatternFrame& marks);
// Reads the time code back from a gray picture of the whole frame at any
// scale (rows of `stride` bytes, the width when 0); -1 when the blocks cannot
// be told apart or a block disagrees with its complement.
int64_t ReadTimeCode(const uint8_t* gray, int width, int height, int stride = 0);
// Whether a gray picture (a luma plane) is a flash frame.
bool IsFlashPicture(const uint8_t* gray, int width, int height, int stride);

// The beeps in mono samples (full scale 1.0): where each starts (the first
// loud sample after a quiet gap) and its frequency.
struct Beep {
  int64_t onset;  // sample index
  double hz;
  double amplitude;  // of full scale
};
std::vector<Beep> FindBeeps(const std::vector<double>& mono, int rate);

// Feeds a sink with frames at `fps` and stereo PCM in 10 ms chunks, both on
// one steady clock, until stopped. The marks come at uneven gaps. The
// frames go out as I420 pictures, or as their marks to a painter of its own
// (which shows them by the time it returns).
class AvPatternFeeder {
 public:
  using VideoSink = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using PaintSink = std::function<void(const PatternFrame&)>;
  using AudioSink = std::function<void(const AudioFrame&)>;

  AvPatternFeeder(int width, int height, int fps, VideoSink video, AudioSink audio);
  AvPatternFeeder(int fps, PaintSink paint, AudioSink audio);
  ~AvPatternFeeder();
  void start();
  void stop();
  int64_t framesSent() const { return frames_.load(); }

 private:
  void run();

  const int fps_;
  PaintSink paint_;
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

// The pictures of a media file in order: each one's time on the file's
// timeline and its time code (-1 where unreadable).
struct CodedPicture {
  double seconds;
  int64_t code;
};
std::vector<CodedPicture> ReadTimeCodes(const std::string& file, const std::string& scratchDir);

// What the pictures show of their source: pictures a second on the file's
// timeline, and distinct pictures a second by their time codes (a repeated
// or dropped picture is not one the source made anew). Codes read wrong (an
// encoder that blurs the band) are left out: each code is compared with its
// picture's time, which moves with it.
struct PictureRates {
  double framesPerSecond = 0;
  double distinctPerSecond = 0;
  size_t pictures = 0;
  size_t distinct = 0;
  size_t unreadable = 0;
  std::string text() const;
};
PictureRates MeasurePictureRates(const std::vector<CodedPicture>& pictures);

// Flashes and beeps lined up by the one shift that matches most of them:
// beep - flash of each matched pair, in milliseconds.
std::vector<double> PairOffsetsMs(const MarkTimes& marks);

}  // namespace orvan::test
