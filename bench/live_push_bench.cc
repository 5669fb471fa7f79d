// Live push through the streaming manager against the ffmpeg command line,
// run by hand: build/bench/orvan-live-push-bench [rounds].
//
// All publish the same 1920x1080 30 fps source (a moving picture with the
// wall-clock time painted into it, and the pattern's 48 kHz stereo sound) to
// nginx-rtmp on 127.0.0.1 (signed URL, devserver hook); ffmpeg pulls each
// stream back and the painted time codes give the push-to-play latency.
// Ours pushes H.264 and AAC. The references are `ffmpeg -tune zerolatency`
// (libx264 veryfast, same bitrate and GOP) fed the same raw frames over a
// pipe:
//  - video + AAC: the same sound through a named pipe, encoded to AAC at our
//    rate and bitrate; ffmpeg's muxer interleaves the streams as ours does
//    (the like-for-like reference, the one the ratios below use);
//  - video only: shows what interleaving with audio costs each of them.
// The puller hands every decoded frame out as it comes (-vsync passthrough):
// at its default constant frame rate ffmpeg holds frames back against the
// input's start time, which an audio track that starts first sets; that
// delay (about 230 ms with ours) belongs to the player, not to the push.
// Each round measures all three in turns and prints:
//  - latency: the median of (now - painted time) over the frames pulled
//    between 2 s and 7 s after the pull began;
//  - CPU: our process's CPU per second of push (painting, encoding, sending),
//    against ours painting and writing the frames plus ffmpeg's CPU.
// The results are the medians of the per-round ratios with their spread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "orvan/streaming_manager.h"
#include "streaming/live_push/signed_rtmp_server.h"
#include "support/av_pattern.h"
#include "time_code_pull.h"
#include "support/wait_until.h"

namespace {

using namespace orvan;
using namespace orvan::test;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrate = 4000000;
constexpr char kKey[] = "bench-signing-key-1e5b";
constexpr double kWarmupSeconds = 2;
constexpr double kMeasureSeconds = 5;
constexpr auto kProbeLimit = std::chrono::seconds(15);

// utime + stime of a process in seconds (the shell's child for a spawned
// command counts through its own children once they are reaped: read the
// exec'd process itself, which `sh -c` replaces when given one command).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Pulls `url` with ffmpeg and returns the median push-to-play latency in ms
// over the measuring window, or a negative value.
double PullLatencyMs(const std::string& url) {
  bench::TimeCodeLatencyWindow window(kWarmupSeconds, kMeasureSeconds);
  bench::FfmpegPullInto(url, window, kProbeLimit);
  const double median = window.medianMs();
  if (median < 0) {
    std::fprintf(stderr, "orvan-live-push-bench: %d frames pulled, %zu time codes read\n", window.frames(),
                 window.codes());
  }
  return median;
}

struct Figures {
  double latencyMs = -1;
  double cpuPerSecond = -1;
};

using Servers = SignedRtmpServer;

std::string PlayUrl(Servers& servers, const std::string& stream) { return servers.nginx().url(stream); }

Figures RunOurs(Servers& servers, int round) {
  const std::string stream = "ours" + std::to_string(round);
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  StreamConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.videoBitrate = kBitrate;
  config.maxVideoBitrateKbps = kBitrate / 1000;
  config.audioSourceType = AUDIO_SOURCE_CUSTOM;
  config.host = "127.0.0.1";
  config.port = servers.port();
  config.appName = "live";
  config.streamName = stream;
  config.nginxT = servers.expiry();
  config.nginxToken = servers.token(stream, config.nginxT);
  manager->updateStreamConfig(config);
  Figures figures;
  if (manager->initialize() != 0 || manager->useCustomVideoSource() != 0) return figures;
  AvPatternFeeder feeder(
      kWidth, kHeight, kFps, [&](const std::shared_ptr<IVideoFrame>& frame) { manager->pushVideoFrame(frame); },
      [&](const AudioFrame& frame) { manager->pushAudioFrame(frame); });
  feeder.start();
  if (manager->startStreaming() != 0 ||
      !WaitUntil([&] { return manager->isStreaming(); }, std::chrono::seconds(20))) {
    return figures;
  }
  const double cpuBefore = CpuSeconds(-1);
  const Clock::time_point start = Clock::now();
  figures.latencyMs = PullLatencyMs(PlayUrl(servers, stream));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpuPerSecond = (CpuSeconds(-1) - cpuBefore) / seconds;
  feeder.stop();
  manager->stopStreaming();
  manager->release();
  return figures;
}

// Audio for the reference: the same pattern's PCM through a named pipe
// ffmpeg reads as its second input. ffmpeg opens and reads its inputs in
// turns, so the sound goes out from a thread of its own: a feeder blocked on
// one pipe while ffmpeg waits on the other would stall both. The pipe is
// opened read-write so neither side waits for the other to open it.
class AudioPipe {
 public:
  AudioPipe() {
    char tmpl[] = "/tmp/orvan-push-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/audio.pcm";
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    opened_ = fd_ >= 0;
    if (opened_) writer_ = std::thread([this] { run(); });
  }
  ~AudioPipe() {
    end();
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  AudioPipe(const AudioPipe&) = delete;
  AudioPipe& operator=(const AudioPipe&) = delete;
  bool ok() const { return opened_ && !failed_.load(); }
  const std::string& path() const { return path_; }
  // Closes our end: ffmpeg reads the end of its input and can exit (it
  // joins its reading threads before it does).
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void push(const AudioFrame& frame) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.samples);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.insert(pending_.end(), bytes, bytes + static_cast<size_t>(frame.frames) * frame.channels * 2);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::vector<uint8_t> chunk;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        chunk.assign(pending_.begin(), pending_.end());
        pending_.clear();
      }
      for (size_t done = 0; done < chunk.size();) {
        const ssize_t n = write(fd_, chunk.data() + done, chunk.size() - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
          failed_.store(true);
          return;
        } else {
          pollfd out{fd_, POLLOUT, 0};
          poll(&out, 1, 100);  // until ffmpeg reads; stopping is checked below
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) return;
        }
      }
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  bool opened_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint8_t> pending_;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::thread writer_;
};

// `withAudio`: ffmpeg also encodes the pattern's sound (AAC at the rate and
// bitrate our push uses) and its muxer interleaves the two streams, as ours
// does; without it ffmpeg pushes the video alone.
Figures RunFfmpeg(Servers& servers, int round, bool withAudio) {
  const std::string stream = (withAudio ? "refav" : "ref") + std::to_string(round);
  const std::string t = servers.expiry();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(servers.port()) + "/live/" + stream + "?t=" + t +
                          "&token=" + servers.token(stream, t);
  AudioPipe audio;
  if (withAudio && !audio.ok()) return {};
  const StreamConfig defaults;
  const std::string audioInput =
      withAudio ? " -f s16le -ar " + std::to_string(kPatternAudioRate) + " -ac 2 -probesize 32 -analyzeduration 0 -i '" +
                      audio.path() + "' -map 0:v -map 1:a -c:a aac -ar " + std::to_string(defaults.audioSampleRate) +
                      " -b:a " + std::to_string(defaults.audioBitrate)
                : std::string();
  bench::ShellChild pusher = bench::SpawnShell("exec ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s " +
                           std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r " + std::to_string(kFps) +
                           " -probesize 32 -analyzeduration 0 -i -" + audioInput +
                           " -c:v libx264 -preset veryfast -tune zerolatency -b:v " + std::to_string(kBitrate) +
                           " -maxrate " + std::to_string(kBitrate) + " -bufsize " + std::to_string(kBitrate) +
                           " -g " + std::to_string(kFps * 2) + " -f flv '" + url + "'",
                       true);
  signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> ok{true};
  AvPatternFeeder feeder(
      kWidth, kHeight, kFps,
      [&](const std::shared_ptr<IVideoFrame>& frame) {
        // The I420 planes in order, as rawvideo reads them.
        for (int plane = 0; plane < 3 && ok.load(); ++plane) {
          const uint8_t* data = plane == 0 ? frame->dataY() : plane == 1 ? frame->dataU() : frame->dataV();
          const int stride = plane == 0 ? frame->strideY() : plane == 1 ? frame->strideU() : frame->strideV();
          const int w = plane == 0 ? kWidth : kWidth / 2;
          const int h = plane == 0 ? kHeight : kHeight / 2;
          for (int row = 0; row < h; ++row) {
            if (write(pusher.fd, data + static_cast<size_t>(row) * stride, w) != w) ok.store(false);
          }
        }
      },
      withAudio ? AvPatternFeeder::AudioSink([&](const AudioFrame& frame) { audio.push(frame); })
                : AvPatternFeeder::AudioSink());
  feeder.start();
  Figures figures;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // connected and past the first key frame
  const double ownBefore = CpuSeconds(-1);
  const double childBefore = CpuSeconds(pusher.pid);
  const Clock::time_point start = Clock::now();
  figures.latencyMs = PullLatencyMs(PlayUrl(servers, stream));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpuPerSecond = (CpuSeconds(-1) - ownBefore + CpuSeconds(pusher.pid) - childBefore) / seconds;
  feeder.stop();
  audio.end();
  bench::StopShell(pusher);
  return ok.load() && (!withAudio || audio.ok()) ? figures : Figures{};
}

}  // namespace

std::vector<double> Measured(const std::vector<double>& values) {
  std::vector<double> kept;
  for (double v : values) {
    if (v > 0) kept.push_back(v);
  }
  return kept;
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // rounds show as they end, also through a pipe
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::kDefaultRounds;
  if (!NginxRtmpAvailable()) {
    std::fprintf(stderr, "orvan-live-push-bench: nginx with the RTMP module is not installed\n");
    return 1;
  }
  Servers servers(ORVAN_DEV_SERVER, kKey);
  if (!servers.error().empty()) {
    std::fprintf(stderr, "orvan-live-push-bench: could not start nginx and the devserver\n");
    return 1;
  }
  std::vector<double> oursLatency, avLatency, videoLatency, oursCpu, avCpu, videoCpu;
  const auto reference = [&](bool withAudio, std::vector<double>& latency, std::vector<double>& cpu) {
    return [&, withAudio](int round) {
      const Figures f = RunFfmpeg(servers, round, withAudio);
      std::printf("round %d ffmpeg %s: latency %.0f ms, CPU %.2f s/s\n", round, withAudio ? "A/V  " : "video",
                  f.latencyMs, f.cpuPerSecond);
      latency.push_back(f.latencyMs);
      cpu.push_back(f.cpuPerSecond);
      return true;  // a failed round counts in no ratio
    };
  };
  const bool ok = bench::RunInTurns(
      rounds, {[&](int round) {
                 const Figures f = RunOurs(servers, round);
                 std::printf("round %d ours:         latency %.0f ms, CPU %.2f s/s\n", round, f.latencyMs,
                             f.cpuPerSecond);
                 oursLatency.push_back(f.latencyMs);
                 oursCpu.push_back(f.cpuPerSecond);
                 return true;
               },
               reference(true, avLatency, avCpu), reference(false, videoLatency, videoCpu)});
  if (!ok) {
    std::fprintf(stderr, "orvan-live-push-bench: a round failed\n");
    return 1;
  }
  const auto describe = [](const std::vector<double>& values) {
    return bench::Describe(bench::SpreadOf(Measured(values)), 0);
  };
  const auto ratio = [](const std::vector<double>& ours, const std::vector<double>& ref) {
    return bench::Describe(bench::SpreadOf(bench::Ratios(ours, ref)));
  };
  std::printf("push-to-play latency, ours (video + AAC): %s ms\n", describe(oursLatency).c_str());
  std::printf("push-to-play latency, ffmpeg -tune zerolatency, video + AAC: %s ms\n", describe(avLatency).c_str());
  std::printf("push-to-play latency, ffmpeg -tune zerolatency, video only: %s ms\n", describe(videoLatency).c_str());
  std::printf("latency ratio ours/ffmpeg (same source, video + AAC): %s\n", ratio(oursLatency, avLatency).c_str());
  std::printf("latency ratio ours/ffmpeg video only: %s\n", ratio(oursLatency, videoLatency).c_str());
  std::printf("CPU ratio ours/ffmpeg (1080p30 push, video + AAC): %s\n", ratio(oursCpu, avCpu).c_str());
  return 0;
}
