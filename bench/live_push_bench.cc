// Live push through the streaming manager against the ffmpeg command line,
// run by hand: build/bench/orvan-live-push-bench [rounds].
//
// Both publish the same 1920x1080 30 fps source (a moving picture with the
// wall-clock time painted into it) to nginx-rtmp on 127.0.0.1 (signed URL,
// devserver hook); ffmpeg pulls each stream back and the painted time codes
// give the push-to-play latency. The reference is `ffmpeg -tune zerolatency`
// (libx264 veryfast, same bitrate and GOP) fed the same raw frames over a
// pipe, video only: given an audio track of its own (a real-time tone)
// ffmpeg's muxer holds both streams for interleaving and its latency grows to
// about 0.9 s, which says nothing about pushing. The puller hands every
// decoded frame out as it comes (-vsync passthrough): at its default
// constant frame rate ffmpeg holds frames back against the input's start
// time, which an audio track that starts first sets; that delay (about
// 230 ms with ours) belonged to the player, not to the push. Each round
// measures ours and the reference in turns and prints:
//  - latency: the median of (now - painted time) over the frames pulled
//    between 2 s and 7 s after the pull began;
//  - CPU: our process's CPU per second of push (painting, encoding, sending),
//    against ours painting and writing the frames plus ffmpeg's CPU.
// The result is the median of the per-round ratios with their spread.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "orvan/streaming_manager.h"
#include "streaming/live_push/signed_rtmp_server.h"
#include "support/av_pattern.h"
#include "support/wait_until.h"

namespace {

using namespace orvan;
using namespace orvan::test;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrate = 4000000;
constexpr int kPullWidth = 320;
constexpr int kPullHeight = 180;
constexpr char kKey[] = "bench-signing-key-1e5b";
constexpr auto kWarmup = std::chrono::seconds(2);
constexpr auto kMeasure = std::chrono::seconds(5);
constexpr auto kProbeLimit = std::chrono::seconds(15);

// A child with a pipe to its stdin or from its stdout.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child Spawn(const std::string& command, bool writeToIt) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (writeToIt) {
      dup2(fds[0], 0);
    } else {
      dup2(fds[1], 1);
    }
    close(fds[0]);
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(writeToIt ? fds[0] : fds[1]);
  return {pid, writeToIt ? fds[1] : fds[0]};
}

void Stop(Child& child) {
  if (child.fd >= 0) close(child.fd);
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
  }
  child = {};
}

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
  Child puller = Spawn("exec ffmpeg -hide_banner -loglevel error -fflags nobuffer -flags low_delay -i '" + url +
                           "' -vf scale=" + std::to_string(kPullWidth) + ":" + std::to_string(kPullHeight) +
                           ",format=gray -vsync passthrough -f rawvideo -",
                       false);
  std::vector<uint8_t> frame(static_cast<size_t>(kPullWidth) * kPullHeight);
  int frames = 0;
  std::vector<double> latencies;
  // The window counts from the first frame: how long ffmpeg probes the
  // stream before it hands one out is not latency.
  Clock::time_point start = Clock::now() + kProbeLimit;
  const Clock::time_point giveUp = Clock::now() + kProbeLimit;
  while (frames == 0 ? Clock::now() < giveUp : Clock::now() - start < kWarmup + kMeasure) {
    size_t got = 0;
    while (got < frame.size()) {
      const ssize_t n = read(puller.fd, frame.data() + got, frame.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < frame.size()) break;
    ++frames;
    if (frames == 1) start = Clock::now();
    const int64_t code = ReadTimeCode(frame.data(), kPullWidth, kPullHeight);
    if (code >= 0 && Clock::now() - start >= kWarmup) {
      latencies.push_back(TimeCodeDiffMs(TimeCodeNowMs(), static_cast<uint32_t>(code)));
    }
  }
  Stop(puller);
  if (latencies.size() < 10) {
    std::fprintf(stderr, "orvan-live-push-bench: %d frames pulled, %zu time codes read\n", frames, latencies.size());
    return -1;
  }
  return bench::SpreadOf(latencies).median;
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

Figures RunFfmpeg(Servers& servers, int round) {
  const std::string stream = "ref" + std::to_string(round);
  const std::string t = servers.expiry();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(servers.port()) + "/live/" + stream + "?t=" + t +
                          "&token=" + servers.token(stream, t);
  Child pusher = Spawn("exec ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s " +
                           std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r " + std::to_string(kFps) +
                           " -i - -c:v libx264 -preset veryfast -tune zerolatency -b:v " + std::to_string(kBitrate) +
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
      nullptr);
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
  Stop(pusher);
  return ok.load() ? figures : Figures{};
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
  std::vector<double> oursLatency, refLatency, oursCpu, refCpu;
  const bool ok = bench::RunInTurns(
      rounds, {[&](int round) {
                 const Figures f = RunOurs(servers, round);
                 std::printf("round %d ours:   latency %.0f ms, CPU %.2f s/s\n", round, f.latencyMs, f.cpuPerSecond);
                 oursLatency.push_back(f.latencyMs);
                 oursCpu.push_back(f.cpuPerSecond);
                 return true;  // a failed round counts in no ratio
               },
               [&](int round) {
                 const Figures f = RunFfmpeg(servers, round);
                 std::printf("round %d ffmpeg: latency %.0f ms, CPU %.2f s/s\n", round, f.latencyMs, f.cpuPerSecond);
                 refLatency.push_back(f.latencyMs);
                 refCpu.push_back(f.cpuPerSecond);
                 return true;
               }});
  if (!ok) {
    std::fprintf(stderr, "orvan-live-push-bench: a round failed\n");
    return 1;
  }
  std::printf("push-to-play latency, ours: %s ms\n", bench::Describe(bench::SpreadOf(Measured(oursLatency)), 0).c_str());
  std::printf("push-to-play latency, ffmpeg -tune zerolatency: %s ms\n",
              bench::Describe(bench::SpreadOf(Measured(refLatency)), 0).c_str());
  std::printf("latency ratio ours/ffmpeg: %s\n", bench::Describe(bench::SpreadOf(bench::Ratios(oursLatency, refLatency))).c_str());
  std::printf("CPU ratio ours/ffmpeg (1080p30 push): %s\n", bench::Describe(bench::SpreadOf(bench::Ratios(oursCpu, refCpu))).c_str());
  return 0;
}
