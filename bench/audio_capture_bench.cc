// orvan-audio-capture-bench: capture-to-callback latency and CPU cost of the
// microphone source on a real PulseAudio server. Starts a private server
// (tests/support/pulse_server.h) with a null output "bench_out" and an input
// "bench_mic" remapped over its monitor, the road a microphone takes there.
//
// Latency: a playback stream writes a short full-scale click into bench_out;
// the time from handing the click to the server to its first sample reaching
// a callback is measured for the microphone source's frame callback and, at
// the same time on the same clicks, for a bare HAL capture stream on
// bench_mic (the reference: the server's own buffering). Prints median and
// p90 of both and the ratio.
//
// CPU: process CPU time per second of capture, for the source (unity gain
// and at volume 0.5, the scaling road) and for the bare stream alone.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_percentile.h"
#include "platform/audio_hal.h"
#include "streaming/audio_sources/microphone_audio_source.h"
#include "support/pulse_server.h"

namespace {

using orvan::AudioFrame;
using orvan::AudioSourceConfig;
using orvan::bench::Percentile;
using orvan::internal::AudioHalStatus;
using orvan::internal::AudioStreamFormat;
using orvan::internal::IAudioHal;
using orvan::internal::IAudioStream;
using orvan::internal::MicrophoneAudioSource;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultClicks = 40;
constexpr int kDefaultCpuSeconds = 5;
constexpr int16_t kClickLevel = 30000;
constexpr int16_t kDetectLevel = 12000;  // far above the silence between clicks
constexpr int kClickFrames = 48;         // 1 ms
constexpr auto kClickSpacing = 250ms;
constexpr auto kClickWait = 3s;
constexpr int kCpuRounds = 3;
constexpr auto kSettle = 300ms;
constexpr char kOutput[] = "bench_out";
constexpr char kInput[] = "bench_mic";

const char kUsage[] =
    "usage: orvan-audio-capture-bench [--clicks N] [--cpu-seconds S]\n"
    "\n"
    "Starts a private PulseAudio server, plays N clicks (default 40) into a null\n"
    "output and measures when each reaches the microphone source's callback and a\n"
    "bare capture stream's (median and p90, ms); then the process CPU time per\n"
    "second of capture over S seconds (default 5) for each, median of 3 rounds.\n";

struct Settings {
  int clicks = kDefaultClicks;
  int cpuSeconds = kDefaultCpuSeconds;
};

bool ParseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// 0 ok, 1 bad usage, 2 --help.
int ParseArgs(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return 2;
    const bool hasValue = i + 1 < argc;
    if (arg == "--clicks" && hasValue && ParseInt(argv[i + 1], 1, 10000, settings.clicks)) {
      ++i;
    } else if (arg == "--cpu-seconds" && hasValue &&
               ParseInt(argv[i + 1], 1, 600, settings.cpuSeconds)) {
      ++i;
    } else {
      std::fprintf(stderr, "orvan-audio-capture-bench: bad argument %s\n", arg.c_str());
      return 1;
    }
  }
  return 0;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Notes when the first loud sample of a click arrives; armed again by the
// driver for each click.
class ClickDetector {
 public:
  void arm() {
    std::lock_guard<std::mutex> lock(lock_);
    armed_ = true;
    seen_ = false;
  }
  void feed(const int16_t* pcm, size_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!armed_ || seen_) return;
    for (size_t i = 0; i < count; ++i) {
      if (pcm[i] > kDetectLevel || pcm[i] < -kDetectLevel) {
        seen_ = true;
        at_ = Clock::now();
        return;
      }
    }
  }
  bool seen(Clock::time_point& at) {
    std::lock_guard<std::mutex> lock(lock_);
    at = at_;
    return seen_;
  }

 private:
  std::mutex lock_;
  bool armed_ = false;
  bool seen_ = false;
  Clock::time_point at_;
};

// A playback stream on bench_out that plays silence and, when asked, one click.
class ClickPlayer {
 public:
  bool open(IAudioHal& hal) {
    orvan::internal::AudioPlaybackHandlers handlers;
    handlers.onRender = [this](int16_t* pcm, int32_t frames, const AudioStreamFormat& format, int64_t) {
      const size_t count = static_cast<size_t>(frames) * format.channels;
      std::fill(pcm, pcm + count, 0);
      if (wanted_.exchange(false)) {
        const size_t loud = static_cast<size_t>(std::min(frames, kClickFrames)) * format.channels;
        std::fill(pcm, pcm + loud, kClickLevel);
        std::lock_guard<std::mutex> lock(lock_);
        writtenAt_ = Clock::now();
        written_ = true;
      }
      return frames;
    };
    AudioHalStatus status = AudioHalStatus::kOk;
    stream_ = hal.openPlayback(kOutput, {48000, 2}, std::move(handlers), &status);
    return stream_ && stream_->start() == AudioHalStatus::kOk;
  }
  void click() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      written_ = false;
    }
    wanted_.store(true);
  }
  bool written(Clock::time_point& at) {
    std::lock_guard<std::mutex> lock(lock_);
    at = writtenAt_;
    return written_;
  }
  void close() { stream_.reset(); }

 private:
  std::unique_ptr<IAudioStream> stream_;
  std::atomic<bool> wanted_{false};
  std::mutex lock_;
  bool written_ = false;
  Clock::time_point writtenAt_;
};

std::unique_ptr<IAudioStream> OpenBareCapture(IAudioHal& hal, ClickDetector* detector) {
  orvan::internal::AudioCaptureHandlers handlers;
  handlers.onData = [detector](const int16_t* pcm, int32_t frames, const AudioStreamFormat& f,
                               int64_t) {
    if (detector) detector->feed(pcm, static_cast<size_t>(frames) * f.channels);
  };
  AudioHalStatus status = AudioHalStatus::kOk;
  auto stream = hal.openCapture(kInput, {48000, 2}, std::move(handlers), &status);
  if (stream && stream->start() != AudioHalStatus::kOk) stream.reset();
  return stream;
}

bool StartSource(MicrophoneAudioSource& source, ClickDetector* detector, float volume) {
  if (detector) {
    source.setFrameCallback([detector](const AudioFrame& f) {
      detector->feed(f.samples, static_cast<size_t>(f.frames) * f.channels);
    });
  } else {
    source.setFrameCallback([](const AudioFrame&) {});
  }
  source.setVolume(volume);
  AudioSourceConfig config;
  config.deviceId = kInput;
  return source.initialize(config) == 0 && source.start() == 0;
}

struct Latencies {
  std::vector<double> sourceMs;
  std::vector<double> bareMs;
  int lost = 0;
};

bool MeasureLatency(const std::shared_ptr<IAudioHal>& hal, int clicks, Latencies& out) {
  ClickDetector sourceDetector;
  ClickDetector bareDetector;
  MicrophoneAudioSource source(hal);
  if (!StartSource(source, &sourceDetector, 1.0f)) return false;
  auto bare = OpenBareCapture(*hal, &bareDetector);
  ClickPlayer player;
  if (!bare || !player.open(*hal)) return false;
  std::this_thread::sleep_for(500ms);  // streams settled, buffers filled with silence

  for (int i = 0; i < clicks; ++i) {
    sourceDetector.arm();
    bareDetector.arm();
    player.click();
    const auto deadline = Clock::now() + kClickWait;
    Clock::time_point written, atSource, atBare;
    bool done = false;
    while (Clock::now() < deadline) {
      if (player.written(written) && sourceDetector.seen(atSource) && bareDetector.seen(atBare)) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!done) {
      ++out.lost;
    } else {
      out.sourceMs.push_back(std::chrono::duration<double, std::milli>(atSource - written).count());
      out.bareMs.push_back(std::chrono::duration<double, std::milli>(atBare - written).count());
    }
    std::this_thread::sleep_for(kClickSpacing);
  }
  player.close();
  bare.reset();
  source.release();
  return true;
}

// Process CPU milliseconds per wall second over `seconds`.
double CpuPerSecond(int seconds) {
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return cpu * 1000.0 / wall;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const int parsed = ParseArgs(argc, argv, settings);
  if (parsed != 0) {
    std::fputs(kUsage, parsed == 2 ? stdout : stderr);
    return parsed == 2 ? 0 : 2;
  }

  orvan::test::PulseServer server({
      std::string("load-module module-null-sink sink_name=") + kOutput +
          " rate=48000 channels=2 sink_properties=device.description=BenchOutput",
      std::string("load-module module-remap-source source_name=") + kInput + " master=" +
          kOutput + ".monitor rate=48000 channels=2 source_properties=device.description=BenchMic",
  });
  if (!server.ok()) {
    std::fprintf(stderr, "orvan-audio-capture-bench: no PulseAudio server: %s\n",
                 server.error().c_str());
    return 1;
  }
  std::shared_ptr<IAudioHal> hal = orvan::internal::CreatePulseAudioHal(server.address());

  Latencies latencies;
  if (!MeasureLatency(hal, settings.clicks, latencies) || latencies.sourceMs.empty()) {
    std::fprintf(stderr, "orvan-audio-capture-bench: no click arrived\n");
    return 1;
  }
  const double sourceP50 = Percentile(latencies.sourceMs, 0.5);
  const double bareP50 = Percentile(latencies.bareMs, 0.5);
  std::printf("capture-to-callback latency over %zu clicks (ms; lost %d):\n",
              latencies.sourceMs.size(), latencies.lost);
  std::printf("  source  MicrophoneAudioSource frame callback  p50 %.2f  p90 %.2f\n", sourceP50,
              Percentile(latencies.sourceMs, 0.9));
  std::printf("  bare    HAL capture stream                    p50 %.2f  p90 %.2f\n", bareP50,
              Percentile(latencies.bareMs, 0.9));
  std::printf("  ratio   source / bare (p50)                   %.2f\n",
              bareP50 > 0 ? sourceP50 / bareP50 : 0.0);

  // Rounds alternate the three cases so that a slow stretch of the machine
  // hits all of them; each case opens its stream afresh and settles first.
  std::vector<double> sourceRuns, scaledRuns, bareRuns;
  for (int round = 0; round < kCpuRounds; ++round) {
    {
      auto bare = OpenBareCapture(*hal, nullptr);
      if (!bare) return 1;
      std::this_thread::sleep_for(kSettle);
      bareRuns.push_back(CpuPerSecond(settings.cpuSeconds));
    }
    for (const float volume : {1.0f, 0.5f}) {
      MicrophoneAudioSource source(hal);
      if (!StartSource(source, nullptr, volume)) return 1;
      std::this_thread::sleep_for(kSettle);
      (volume < 1.0f ? scaledRuns : sourceRuns).push_back(CpuPerSecond(settings.cpuSeconds));
    }
  }
  const double sourceCpu = Percentile(sourceRuns, 0.5);
  const double scaledCpu = Percentile(scaledRuns, 0.5);
  const double bareCpu = Percentile(bareRuns, 0.5);
  std::printf("CPU per second of 48 kHz stereo capture (ms of process CPU time, median of %d):\n",
              kCpuRounds);
  std::printf("  source  unity gain        %.3f\n", sourceCpu);
  std::printf("  source  volume 0.5        %.3f\n", scaledCpu);
  std::printf("  bare    HAL stream alone  %.3f\n", bareCpu);
  std::printf("  ratio   source / bare     %.2f\n", bareCpu > 0 ? sourceCpu / bareCpu : 0.0);
  return 0;
}
