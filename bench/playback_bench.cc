// Playback against the ffmpeg tool on the same streams, in turns (run by
// hand; needs nginx with the RTMP module and ffmpeg):
//  - start to first frame, RTMP and HLS live from nginx on loopback: our pull
//    player from startPull to its first video frame; ffmpeg with
//    -fflags nobuffer -flags low_delay decoding to raw frames on a pipe, from
//    launch to its first frame (process start included; ffplay needs a
//    display, so the ffmpeg tool stands in for it with the same flags);
//    nginx starts a player at the next key frame (1 s apart here), so the
//    same figure is also given less that wait, which no player can shorten;
//  - live latency, same streams: the publisher paints its frame number; a
//    frame's latency is its arrival minus (publisher start + number / 25 fps),
//    the publisher's start counted the same way for both;
//  - push to play (PUSH): the SDK's own push (IStreamingManager, 1280x720
//    30 fps H.264 + AAC, 1 s key frames, the wall-clock time painted into
//    each frame) to nginx-rtmp, played by our pull player and by ffmpeg
//    (same flags, every frame handed out as decoded): start to first frame,
//    and end-to-end latency = arrival - painted time, exact on one clock;
//  - CPU of 1080p30 H.264 + AAC playback of a file: our player's CPU seconds
//    (no view, no audio device) against ffmpeg decoding the same file to null.
// Prints every figure and the median ratio ours / ffmpeg with its spread.
// Usage: orvan-playback-bench [ROUNDS] [RTMP|HLS|PUSH|CPU]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "internal/webrtc_compat.h"
#include "orvan/pull_player.h"
#include "orvan/streaming_manager.h"
#include "streaming/live_push/nginx_rtmp_process.h"
#include "streaming/playback/test_media.h"
#include "support/av_pattern.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/time_code.h"
#include "time_code_pull.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFps = 25.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct LiveFigures {
  double firstFrameMs = -1;
  double latencyMs = -1;        // median over the frames of the window
  double fastestMs = -1;        // the smallest latency of the window
  double firstLatencyMs = -1;   // the first frame's latency
};

// A frame's latency against the publisher's clock; NaN when unreadable.
double LatencyMs(int number, Clock::time_point at, Clock::time_point published) {
  if (number < 0) return std::nan("");
  const double due = Seconds(published.time_since_epoch()) + number / kFps;
  return (Seconds(at.time_since_epoch()) - due) * 1000.0;
}

void FillLatencies(const std::vector<std::pair<int, Clock::time_point>>& frames, Clock::time_point published,
                   LiveFigures& figures) {
  std::vector<double> latencies;
  for (const auto& f : frames) {
    const double latency = LatencyMs(f.first, f.second, published);
    if (!std::isnan(latency)) latencies.push_back(latency);
  }
  if (latencies.empty()) return;
  figures.latencyMs = orvan::bench::Percentile(latencies, 0.5);
  figures.fastestMs = *std::min_element(latencies.begin(), latencies.end());
  const double first = LatencyMs(frames.front().first, frames.front().second, published);
  if (!std::isnan(first)) figures.firstLatencyMs = first;
}

// The start to the first frame less the wait for the source's next key frame
// (nginx starts a player there), which no player can shorten. The key frame's
// publication is placed by the fastest frame of the whole run (the
// publisher's start and the shortest way through server and player): a
// first frame later than that by more than its start to first frame was
// published before the start.
std::vector<double> PastKeyFrame(const std::vector<LiveFigures>& rounds, double fastestOfRun) {
  std::vector<double> out;
  for (const LiveFigures& f : rounds) {
    // A round without a readable first frame keeps its place (the ratios pair rounds).
    const bool known = f.firstFrameMs >= 0 && f.firstLatencyMs >= 0;
    out.push_back(known ? std::min(f.firstFrameMs, f.firstLatencyMs - fastestOfRun) : -1);
  }
  return out;
}

// nginx starts a player at the source's next key frame (1 s apart here).
// Measurements that follow each other at a fixed period would start at one
// phase of that second each time (a full second's wait, or none); each one
// starts after a pause spreading the phases evenly over the second instead,
// so a median is the wait a player arriving at a random time gets.
void PauseToTheNextPhase() {
  static int measurement = 0;
  const double phase = std::fmod(++measurement * 0.6180339887, 1.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(phase));
}

LiveFigures Ours(const orvan::PullConfig& config, Clock::time_point published, double windowSeconds) {
  orvan::test::RecordingListener listener;
  auto player = orvan::IPullPlayer::create();
  player->initialize(config);
  player->setPullListener(&listener);
  PauseToTheNextPhase();
  const auto start = Clock::now();
  LiveFigures figures;
  if (player->startPull("", nullptr) != 0) return figures;
  listener.waitFor([](auto& l) { return !l.frames.empty(); }, 20s);
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  player->stopPull();
  std::lock_guard<std::mutex> lock(listener.mutex_);
  if (listener.frames.empty()) return figures;
  figures.firstFrameMs = Seconds(listener.frames.front().at - start) * 1000.0;
  std::vector<std::pair<int, Clock::time_point>> frames;
  for (const auto& f : listener.frames) frames.emplace_back(f.number, f.at);
  FillLatencies(frames, published, figures);
  return figures;
}

// ffmpeg decoding to gray frames on a pipe; the frame number read from each.
LiveFigures Reference(const std::string& url, Clock::time_point published, double windowSeconds) {
  const int width = 800, height = 128;
  const std::string cmd = "exec ffmpeg -hide_banner -loglevel error -nostdin -fflags nobuffer -flags low_delay "
                          "-i " + orvan::test::ShellQuote(url) +
                          " -an -f rawvideo -pix_fmt gray - 2>/dev/null";
  PauseToTheNextPhase();
  const auto start = Clock::now();
  FILE* pipe = popen(cmd.c_str(), "r");
  LiveFigures figures;
  if (pipe == nullptr) return figures;
  std::vector<uint8_t> frame(size_t(width) * height);
  std::vector<std::pair<int, Clock::time_point>> frames;
  while (true) {
    if (fread(frame.data(), 1, frame.size(), pipe) != frame.size()) break;
    const auto at = Clock::now();
    const int number = orvan::test::TimeCode::read([&](int x, int y) { return int(frame[size_t(y) * width + x]); });
    frames.emplace_back(number, at);
    if (Seconds(at - frames.front().second) >= windowSeconds) break;
  }
  pclose(pipe);  // closing the pipe ends ffmpeg (SIGPIPE)
  if (frames.empty()) return figures;
  figures.firstFrameMs = Seconds(frames.front().second - start) * 1000.0;
  FillLatencies(frames, published, figures);
  return figures;
}

double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Report(const char* what, const std::vector<double>& ours, const std::vector<double>& reference, int decimals) {
  using orvan::bench::Describe;
  using orvan::bench::SpreadOf;
  std::printf("%s: ours %s; ffmpeg %s; ratio ours/ffmpeg %s\n", what, Describe(SpreadOf(ours), decimals).c_str(),
              Describe(SpreadOf(reference), decimals).c_str(),
              Describe(SpreadOf(orvan::bench::Ratios(ours, reference)), 2).c_str());
}

// Push to play: the SDK pushes the A/V pattern, whose frames carry the
// wall-clock time they were painted at.
constexpr int kPushWidth = 1280, kPushHeight = 720, kPushFps = 30;
constexpr double kPushWarmupSeconds = 1.0, kPushWindowSeconds = 5.0;

struct PushFigures {
  double firstFrameMs = -1;
  double latencyMs = -1;
};

PushFigures FiguresOf(const orvan::bench::TimeCodeLatencyWindow& window, Clock::time_point start) {
  PushFigures f;
  if (const auto first = window.firstFrameAt()) f.firstFrameMs = Seconds(*first - start) * 1000.0;
  f.latencyMs = window.medianMs();
  return f;
}

class LatencyListener : public orvan::test::RecordingListener {
 public:
  void onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t*, int, const uint8_t*, int,
                    int64_t, int) override {
    window.add(y, width, height, yStride);
  }
  orvan::bench::TimeCodeLatencyWindow window{kPushWarmupSeconds, kPushWindowSeconds};
};

PushFigures OursPushed(const orvan::PullConfig& config) {
  LatencyListener listener;
  auto player = orvan::IPullPlayer::create();
  player->initialize(config);
  player->setPullListener(&listener);
  PauseToTheNextPhase();
  const auto start = Clock::now();
  if (player->startPull("", nullptr) != 0) return {};
  const auto giveUp = start + 20s;
  while (!listener.window.done() && Clock::now() < giveUp) std::this_thread::sleep_for(50ms);
  player->stopPull();
  return FiguresOf(listener.window, start);
}

PushFigures ReferencePushed(const std::string& url) {
  PauseToTheNextPhase();
  const auto start = Clock::now();
  orvan::bench::TimeCodeLatencyWindow window(kPushWarmupSeconds, kPushWindowSeconds);
  orvan::bench::FfmpegPullInto(url, window, 20s);
  return FiguresOf(window, start);
}

// The push, running until destroyed; empty error when it streams.
class PatternPush {
 public:
  PatternPush(const orvan::test::NginxRtmpProcess& nginx, const std::string& app, const std::string& stream) {
    orvan::StreamConfig config;
    config.width = kPushWidth;
    config.height = kPushHeight;
    config.fps = kPushFps;
    config.iFrameInterval = 1;
    config.audioSourceType = orvan::AUDIO_SOURCE_CUSTOM;
    config.host = "127.0.0.1";
    config.port = nginx.port();
    config.appName = app;
    config.streamName = stream;
    std::tie(config.nginxT, config.nginxToken) = nginx.publishAuth(stream);
    manager_->updateStreamConfig(config);
    if (manager_->initialize() != 0 || manager_->useCustomVideoSource() != 0) {
      error_ = "the streaming manager did not start";
      return;
    }
    feeder_ = std::make_unique<orvan::test::AvPatternFeeder>(
        kPushWidth, kPushHeight, kPushFps,
        [this](const std::shared_ptr<orvan::IVideoFrame>& frame) { manager_->pushVideoFrame(frame); },
        [this](const orvan::AudioFrame& frame) { manager_->pushAudioFrame(frame); });
    feeder_->start();
    const auto giveUp = Clock::now() + 20s;
    if (manager_->startStreaming() != 0) error_ = "the push was refused";
    while (error_.empty() && !manager_->isStreaming()) {
      if (Clock::now() > giveUp) error_ = "the push never started";
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PatternPush() {
    if (feeder_) feeder_->stop();
    manager_->stopStreaming();
    manager_->release();
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<orvan::IStreamingManager> manager_ = orvan::IStreamingManager::create();
  std::unique_ptr<orvan::test::AvPatternFeeder> feeder_;
  std::string error_;
};

// Our player's configuration for `stream` of the test server's open application.
orvan::PullConfig RtmpPull(const orvan::test::NginxRtmpProcess& nginx, const std::string& stream) {
  orvan::PullConfig config;
  config.host = "127.0.0.1";
  config.port = nginx.port();
  config.appName = "hls";
  config.streamName = stream;
  config.useLocalServer = true;
  return config;
}

// Start to first frame and end-to-end latency of our push played back over
// RTMP, our player against ffmpeg in turns.
bool RunPushed(int rounds, const orvan::test::NginxRtmpProcess& nginx) {
  PatternPush push(nginx, "hls", "pushed");
  if (!push.error().empty()) {
    std::fprintf(stderr, "playback bench: %s\n", push.error().c_str());
    return false;
  }
  std::this_thread::sleep_for(2s);  // past the first key frames
  const orvan::PullConfig config = RtmpPull(nginx, "pushed");
  std::vector<double> oursFirst, refFirst, oursLatency, refLatency;
  const auto keep = [](const PushFigures& f, std::vector<double>& first, std::vector<double>& latency) {
    first.push_back(f.firstFrameMs);
    latency.push_back(f.latencyMs);
    return true;  // a failed round counts in no ratio
  };
  orvan::bench::RunInTurns(rounds, {[&](int) { return keep(OursPushed(config), oursFirst, oursLatency); },
                                    [&](int) {
                                      return keep(ReferencePushed(nginx.hlsRtmpUrl("pushed")), refFirst,
                                                  refLatency);
                                    }});
  Report("RTMP push to play: start to first frame (ms)", oursFirst, refFirst, 0);
  Report("RTMP push to play: end-to-end latency (ms)", oursLatency, refLatency, 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // ORVAN_BENCH_LOG=1 shows the SDK log with time stamps (where the time goes).
  if (std::getenv("ORVAN_BENCH_LOG") != nullptr) {
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    rtc::LogMessage::LogTimestamps(true);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : orvan::bench::kDefaultRounds;
  // A second argument runs one part only: RTMP, HLS, PUSH or CPU.
  const std::string only = argc > 2 ? argv[2] : "";
  if (!orvan::test::NginxRtmpAvailable()) {
    std::fprintf(stderr, "playback bench: needs nginx with the RTMP module\n");
    return 1;
  }
  orvan::test::TempDir dir;
  orvan::test::NginxRtmpProcess nginx;
  if (!nginx.started()) {
    std::fprintf(stderr, "playback bench: nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  if (only.empty() || only == "PUSH") {
    if (!RunPushed(rounds, nginx)) return 1;
    if (only == "PUSH") return 0;
  }
  // The live source: the painted frame number at 25 fps in real time, 1 s GOP.
  orvan::test::ChildProcess publisher;
  std::string error;
  const auto published = Clock::now();
  publisher.spawn({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "color=c=gray:s=800x128:r=25", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                   "-vf", orvan::test::TimeCodeFilter(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                   "zerolatency", "-g", "25", "-bf", "0", "-c:a", "aac", "-f", "flv", nginx.publishUrl("hls", "bench")},
                  dir.file("publisher.log"), &error);
  std::this_thread::sleep_for(8s);  // HLS needs fragments

  const orvan::PullConfig rtmp = RtmpPull(nginx, "bench");
  orvan::PullConfig hls;
  hls.fullUrl = nginx.hlsUrl("bench/index");

  struct Source {
    const char* name;
    orvan::PullConfig config;
    std::string url;
    std::vector<double> oursFirst, refFirst, oursLatency, refLatency;
    std::vector<LiveFigures> oursRounds, refRounds;
  };
  std::vector<Source> sources = {{"RTMP", rtmp, nginx.hlsRtmpUrl("bench"), {}, {}, {}, {}, {}, {}},
                                 {"HLS", hls, nginx.hlsUrl("bench/index"), {}, {}, {}, {}, {}, {}}};
  for (Source& s : sources) {
    if (!only.empty() && only != s.name) continue;
    orvan::bench::RunInTurns(rounds, {[&](int) {
                                        const LiveFigures f = Ours(s.config, published, 4.0);
                                        s.oursFirst.push_back(f.firstFrameMs);
                                        s.oursRounds.push_back(f);
                                        s.oursLatency.push_back(f.latencyMs);
                                        return true;
                                      },
                                      [&](int) {
                                        const LiveFigures f = Reference(s.url, published, 4.0);
                                        s.refFirst.push_back(f.firstFrameMs);
                                        s.refRounds.push_back(f);
                                        s.refLatency.push_back(f.latencyMs);
                                        return true;
                                      }});
    Report((std::string(s.name) + " start to first frame (ms)").c_str(), s.oursFirst, s.refFirst, 0);
    double fastest = std::numeric_limits<double>::infinity();
    for (const auto* list : {&s.oursRounds, &s.refRounds}) {
      for (const LiveFigures& f : *list) {
        if (f.firstLatencyMs >= 0) fastest = std::min(fastest, f.fastestMs);
      }
    }
    Report((std::string(s.name) + " first frame past the key frame wait (ms)").c_str(),
           PastKeyFrame(s.oursRounds, fastest), PastKeyFrame(s.refRounds, fastest), 0);
    Report((std::string(s.name) + " live latency (ms)").c_str(), s.oursLatency, s.refLatency, 0);
  }
  publisher.stop();

  if (!only.empty() && only != "CPU") return 0;
  // CPU of 1080p30 playback.
  const std::string file = dir.file("1080p30.mp4");
  std::string out;
  if (orvan::test::RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30 -f lavfi "
                              "-i sine=frequency=1000:sample_rate=48000 -t 6 -c:v libx264 -preset veryfast -b:v 6M "
                              "-g 60 -c:a aac " + orvan::test::ShellQuote(file) + " 2>&1",
                              out) != 0) {
    std::fprintf(stderr, "playback bench: cannot make the 1080p file: %s\n", out.c_str());
    return 1;
  }
  std::vector<double> oursCpu, refCpu;
  orvan::bench::RunInTurns(rounds, {[&](int) {
                                      orvan::test::RecordingListener listener;
                                      auto player = orvan::IPullPlayer::create();
                                      player->initialize({});
                                      player->setPullListener(&listener);
                                      const double before = SelfCpuSeconds();
                                      player->startPull(file, nullptr);
                                      listener.waitFor([](auto& l) { return l.sawEvent("finished"); }, 60s);
                                      player->stopPull();
                                      oursCpu.push_back(SelfCpuSeconds() - before);
                                      return true;
                                    },
                                    [&](int) {
                                      const double before = ChildCpuSeconds();
                                      std::string ignored;
                                      orvan::test::RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -i " +
                                                                  orvan::test::ShellQuote(file) + " -f null - 2>&1",
                                                              ignored);
                                      refCpu.push_back(ChildCpuSeconds() - before);
                                      return true;
                                    }});
  Report("1080p30 playback CPU (s per 6 s file)", oursCpu, refCpu, 2);
  return 0;
}
