#include "support/av_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/video_frame.h"
#include "support/run_command.h"
#include "support/tone_signals.h"

namespace orvan::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChunkFrames = 480;  // 10 ms
constexpr int kFlashLuma = 235;
// Beep detection: a sample this loud (of full scale; the beep is about 0.49)
// after this much quiet starts a beep. Below the marks' shortest gap (0.6 s
// of quiet) and above the codec's ringing.
constexpr double kLoud = 0.05;
constexpr int kQuietMs = 200;

// Mark k falls on frame k * fps + ((k * 37) % 5) * 3: uneven gaps (1.2, 1.2,
// 0.7, 1.2, 0.7 s at 30 fps), so the marks of picture and sound can be lined
// up without mistaking one mark for its neighbour.
int64_t MarkFrame(int64_t k, int fps) { return k * fps + ((k * 37) % 5) * 3; }

// The last mark at or before frame f.
int64_t MarkAtOrBefore(int64_t f, int fps) {
  int64_t k = f / fps;
  while (k > 0 && MarkFrame(k, fps) > f) --k;
  return k;
}

// The time code occupies the top band: kTimeCodeBits blocks, each 1/32 of
// the width and 1/18 of the height, after a white and a black reference; a
// second row below holds the complement of every block, so that a block the
// encoder smeared reads as no code rather than as a wrong one.
struct CodeLayout {
  int blockW, blockH;
};
CodeLayout Layout(int width, int height) { return {width / 32, height / 18}; }

double ParseAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

}  // namespace

uint32_t TimeCodeNowMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() &
                               ((1u << kTimeCodeBits) - 1));
}

int32_t TimeCodeDiffMs(uint32_t a, uint32_t b) {
  const uint32_t mask = (1u << kTimeCodeBits) - 1;
  int32_t d = static_cast<int32_t>((a - b) & mask);
  if (d >= (1 << (kTimeCodeBits - 1))) d -= (1 << kTimeCodeBits);
  return d;
}

std::vector<CodeBlock> TimeCodeBlocks(int width, int height, uint32_t timeCode) {
  const CodeLayout layout = Layout(width, height);
  std::vector<CodeBlock> blocks;
  // Block 0 white, block 1 black (references), then the bits, MSB first.
  for (int block = 0; block < kTimeCodeBits + 2; ++block) {
    const bool white = block == 0 || (block >= 2 && ((timeCode >> (kTimeCodeBits - 1 - (block - 2))) & 1));
    blocks.push_back({block * layout.blockW, 0, layout.blockW, layout.blockH, white});
    blocks.push_back({block * layout.blockW, layout.blockH, layout.blockW, layout.blockH, !white});
  }
  return blocks;
}

int PatternBarCentre(int width, int64_t index) { return static_cast<int>((index * 16) % width); }

std::shared_ptr<IVideoFrame> MakePatternFrame(int width, int height, const PatternFrame& marks) {
  // The gradient is made once per size and copied: painting it pixel by
  // pixel for every 1080p frame took the feeder's thread long enough that on
  // a starved machine it fell behind real time, and a push stamps pictures
  // on arrival while its sound keeps the sample clock.
  thread_local std::vector<uint8_t> gradient;
  thread_local int gradientWidth = 0, gradientHeight = 0;
  if (gradientWidth != width || gradientHeight != height) {
    gradient.resize(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        gradient[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(40 + ((col / 8 + row / 8) % 40));
      }
    }
    gradientWidth = width;
    gradientHeight = height;
  }
  std::vector<uint8_t> y(static_cast<size_t>(width) * height);
  std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2), 128);
  std::vector<uint8_t> v(u.size(), 128);
  if (marks.flash) {
    std::memset(y.data(), kFlashLuma, y.size());
  } else {
    std::memcpy(y.data(), gradient.data(), y.size());
    // The bar: the columns within 40 of its centre.
    const int bar = PatternBarCentre(width, marks.index);
    const int from = std::max(0, bar - 39), to = std::min(width - 1, bar + 39);
    for (int row = 0; row < height && from <= to; ++row) {
      std::memset(y.data() + static_cast<size_t>(row) * width + from, 200, static_cast<size_t>(to - from + 1));
    }
  }
  for (const CodeBlock& block : TimeCodeBlocks(width, height, marks.timeCode)) {
    for (int row = block.y; row < block.y + block.height; ++row) {
      std::memset(y.data() + static_cast<size_t>(row) * width + block.x, block.white ? 235 : 16, block.width);
    }
  }
  return VideoFrameFactory::createI420Frame(width, height, y.data(), width, u.data(), width / 2, v.data(), width / 2,
                                         marks.timestampNs, 0);
}

int64_t ReadTimeCode(const uint8_t* gray, int width, int height, int stride) {
  const CodeLayout layout = Layout(width, height);
  if (layout.blockW < 1 || layout.blockH < 1) return -1;
  if (stride == 0) stride = width;
  auto sample = [&](int block, int band = 0) {
    // The block's centre, averaged over a small square.
    const int cx = block * layout.blockW + layout.blockW / 2;
    const int cy = band * layout.blockH + layout.blockH / 2;
    int sum = 0, n = 0;
    for (int dy = -layout.blockH / 4; dy <= layout.blockH / 4; ++dy) {
      for (int dx = -layout.blockW / 4; dx <= layout.blockW / 4; ++dx) {
        sum += gray[static_cast<size_t>(cy + dy) * stride + cx + dx];
        ++n;
      }
    }
    return sum / std::max(n, 1);
  };
  const int white = sample(0), black = sample(1);
  if (white - black < 80 || sample(1, 1) - sample(0, 1) < 80) return -1;
  const int threshold = (white + black) / 2;
  uint32_t code = 0;
  for (int bit = 0; bit < kTimeCodeBits; ++bit) {
    const bool one = sample(bit + 2) > threshold;
    if (one == (sample(bit + 2, 1) > threshold)) return -1;
    code = (code << 1) | (one ? 1u : 0u);
  }
  return code;
}

bool IsFlashPicture(const uint8_t* gray, int width, int height, int stride) {
  // Every fourth pixel of every fourth row is plenty for a mean.
  int64_t sum = 0, n = 0;
  for (int row = 0; row < height; row += 4) {
    for (int col = 0; col < width; col += 4) {
      sum += gray[static_cast<size_t>(row) * stride + col];
      ++n;
    }
  }
  return n > 0 && sum > static_cast<int64_t>(kFlashMeanLuma) * n;
}

std::vector<Beep> FindBeeps(const std::vector<double>& mono, int rate) {
  std::vector<Beep> beeps;
  const int64_t quiet = static_cast<int64_t>(rate) * kQuietMs / 1000;
  const int64_t size = static_cast<int64_t>(mono.size());
  // The recording's start counts as loud: a beep it cuts has no onset.
  int64_t lastLoud = 0;
  for (int64_t i = 0; i < size; ++i) {
    if (std::abs(mono[i]) < kLoud) continue;
    // A beep the end of the recording cuts is left out, as one the start cuts.
    const int64_t from = i + rate * 10 / 1000, to = i + rate * (kBeepMs - 10) / 1000;
    if (i - lastLoud > quiet && to <= size) {
      // Its frequency over the middle of the burst (the codec smears its edges).
      const std::vector<double> middle(mono.begin() + from, mono.begin() + to);
      beeps.push_back({i, ZeroCrossingFrequency(middle, rate), Rms(middle) * std::sqrt(2.0)});
    }
    lastLoud = i;
  }
  return beeps;
}

AvPatternFeeder::AvPatternFeeder(int width, int height, int fps, VideoSink video, AudioSink audio)
    : AvPatternFeeder(
          fps,
          [width, height, video = std::move(video)](const PatternFrame& marks) {
            video(MakePatternFrame(width, height, marks));
          },
          std::move(audio)) {}

AvPatternFeeder::AvPatternFeeder(int fps, PaintSink paint, AudioSink audio)
    : fps_(fps), paint_(std::move(paint)), audio_(std::move(audio)) {}

AvPatternFeeder::~AvPatternFeeder() { stop(); }

void AvPatternFeeder::start() {
  running_.store(true);
  thread_ = std::thread([this] { run(); });
}

void AvPatternFeeder::stop() {
  if (running_.exchange(false) && thread_.joinable()) thread_.join();
}

void AvPatternFeeder::run() {
  const Clock::time_point start = Clock::now();
  int64_t frame = 0;
  int64_t sample = 0;
  std::vector<int16_t> pcm(kChunkFrames * 2);
  while (running_.load()) {
    const Clock::time_point nextFrame = start + std::chrono::nanoseconds(frame * 1000000000LL / fps_);
    const Clock::time_point nextAudio = start + std::chrono::nanoseconds(sample * 1000000000LL / kPatternAudioRate);
    const Clock::time_point next = std::min(nextFrame, nextAudio);
    std::this_thread::sleep_until(next);
    if (nextAudio <= nextFrame) {
      if (audio_) {
        for (int i = 0; i < kChunkFrames; ++i) {
          const int64_t n = sample + i;
          const int64_t samplesPerFrame = kPatternAudioRate / fps_;
          const int64_t markStart = MarkFrame(MarkAtOrBefore(n / samplesPerFrame, fps_), fps_) * samplesPerFrame;
          const bool beep = n - markStart < kPatternAudioRate * kBeepMs / 1000;
          const int16_t value =
              beep ? static_cast<int16_t>(16000 * std::sin(2 * M_PI * kBeepHz * n / kPatternAudioRate)) : 0;
          pcm[i * 2] = pcm[i * 2 + 1] = value;
        }
        AudioFrame chunk;
        chunk.samples = pcm.data();
        chunk.frames = kChunkFrames;
        chunk.channels = 2;
        chunk.sampleRate = kPatternAudioRate;
        chunk.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(nextAudio.time_since_epoch()).count();
        audio_(chunk);
      }
      sample += kChunkFrames;
    } else {
      const int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(nextFrame.time_since_epoch()).count();
      paint_({frame, MarkFrame(MarkAtOrBefore(frame, fps_), fps_) == frame, TimeCodeNowMs(), ts});
      frames_.fetch_add(1);
      ++frame;
    }
  }
}

MarkTimes FindMarks(const std::string& file) {
  MarkTimes marks;
  std::string out;
  RunCommand("ffmpeg -hide_banner -nostats -i " + ShellQuote(file) +
                 " -map 0:v -vf scale=64:36,showinfo -f null - -map 0:a -af silencedetect=noise=-30dB:d=0.05 -f null - "
                 "2>&1",
             out);
  marks.log = out;
  std::istringstream lines(out);
  std::string line;
  bool inFlash = false;
  while (std::getline(lines, line)) {
    if (line.find("Parsed_showinfo") != std::string::npos && line.find("pts_time:") != std::string::npos) {
      const double t = ParseAfter(line, "pts_time:");
      const double mean = ParseAfter(line, "mean:[");
      const bool flash = mean > kFlashMeanLuma;
      if (flash && !inFlash) marks.flashes.push_back(t);
      inFlash = flash;
    } else if (line.find("silence_end:") != std::string::npos) {
      marks.beeps.push_back(ParseAfter(line, "silence_end:"));
    }
  }
  return marks;
}

std::vector<CodedPicture> ReadTimeCodes(const std::string& file, const std::string& scratchDir) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  const std::string raw = scratchDir + "/time-codes.gray";
  std::string out;
  RunCommand("ffmpeg -hide_banner -loglevel error -i " + ShellQuote(file) + " -map 0:v -vf scale=" +
                 std::to_string(kWidth) + ":" + std::to_string(kHeight) +
                 ",format=gray -vsync passthrough -f rawvideo -y " + ShellQuote(raw) + " 2>&1",
             out);
  std::string times;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + ShellQuote(file) +
                 " 2>/dev/null",
             times);
  std::vector<CodedPicture> pictures;
  std::istringstream lines(times);
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight);
  std::string line;
  while (std::getline(lines, line) &&
         in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(picture.size()))) {
    pictures.push_back({std::strtod(line.c_str(), nullptr), ReadTimeCode(picture.data(), kWidth, kHeight)});
  }
  std::remove(raw.c_str());
  return pictures;
}

PictureRates MeasurePictureRates(const std::vector<CodedPicture>& pictures) {
  // A code read right lies within this of its picture's time, after the one
  // shift (the latency) that most codes share.
  constexpr double kAgreeMs = 100;
  PictureRates rates;
  rates.pictures = pictures.size();
  if (pictures.size() < 2) return rates;
  rates.framesPerSecond = (pictures.size() - 1) / std::max(pictures.back().seconds - pictures.front().seconds, 1e-3);
  // Codes unwrapped against the first readable one, as milliseconds.
  std::vector<std::pair<double, double>> read;  // picture ms, code ms
  int64_t first = -1;
  for (const CodedPicture& p : pictures) {
    if (p.code < 0) {
      ++rates.unreadable;
      continue;
    }
    if (first < 0) first = p.code;
    read.emplace_back(p.seconds * 1000.0,
                      TimeCodeDiffMs(static_cast<uint32_t>(p.code), static_cast<uint32_t>(first)));
  }
  if (read.size() < 2) return rates;
  std::vector<double> shifts;
  for (const auto& [at, code] : read) shifts.push_back(code - at);
  std::nth_element(shifts.begin(), shifts.begin() + shifts.size() / 2, shifts.end());
  const double shift = shifts[shifts.size() / 2];
  std::vector<double> codes;
  for (const auto& [at, code] : read) {
    if (std::abs(code - at - shift) <= kAgreeMs) {
      codes.push_back(code);
    } else {
      ++rates.unreadable;
    }
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  rates.distinct = codes.size();
  if (codes.size() >= 2) {
    rates.distinctPerSecond = (codes.size() - 1) * 1000.0 / std::max(codes.back() - codes.front(), 1.0);
  }
  return rates;
}

std::string PictureRates::text() const {
  std::ostringstream out;
  out << pictures << " pictures (" << framesPerSecond << "/s), " << distinct << " distinct (" << distinctPerSecond
      << "/s), " << unreadable << " codes unreadable";
  return out.str();
}

std::vector<double> PairOffsetsMs(const MarkTimes& marks) {
  // The shift that lines up the most flashes with a beep (the smallest one on
  // a tie); the uneven gaps between marks make it unique.
  constexpr double kMatch = 0.025;
  constexpr double kMaxShift = 2.0;
  auto nearest = [&](double t) {
    double best = NAN;
    for (double beep : marks.beeps) {
      if (std::isnan(best) || std::abs(beep - t) < std::abs(best - t)) best = beep;
    }
    return best;
  };
  int bestScore = 0;
  double shift = 0;
  for (double flash : marks.flashes) {
    for (double beep : marks.beeps) {
      const double d = beep - flash;
      if (std::abs(d) > kMaxShift) continue;
      int score = 0;
      for (double f : marks.flashes) {
        const double b = nearest(f + d);
        score += !std::isnan(b) && std::abs(b - f - d) < kMatch;
      }
      if (score > bestScore || (score == bestScore && std::abs(d) < std::abs(shift))) {
        bestScore = score;
        shift = d;
      }
    }
  }
  std::vector<double> offsets;
  for (double flash : marks.flashes) {
    const double beep = nearest(flash + shift);
    if (!std::isnan(beep) && std::abs(beep - flash - shift) < kMatch) offsets.push_back((beep - flash) * 1000.0);
  }
  return offsets;
}

}  // namespace orvan::test
