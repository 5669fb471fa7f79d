// orvan-audio-call-bench: the SDK's audio path in a ONE_TO_ONE call between
// two engine processes on loopback, each with the SDK's audio device modules
// on its own private PulseAudio server, beside its reference in the same run:
// a bare libwebrtc audio call on the same servers (bare_audio_call.h: the
// same codec, network and audio processing, a device module of the least
// kind over PulseAudio's simple API, none of our additions). The two take turns,
// pair by pair (at least 5 pairs, the order alternating), so that a busy
// stretch of the machine weighs on both alike; each figure is reported as
// the median over the pairs with its spread (lowest and highest), and each
// ratio as the median of the per-pair ratios.
//  - mouth-to-ear: tone bursts played into alice's microphone; each burst's
//    arrival at bob's speaker (read from its monitor) against its arrival at
//    alice's microphone (read beside the calls), by cross-correlating the two
//    envelopes; p50 and p99 per turn in milliseconds, goal < 100 ms;
//  - CPU per call: CPU seconds per second of both engine processes with
//    audio flowing both ways, the same call with both microphones off, and
//    the bare call's process (both sides, audio both ways);
//  - ERLE: the microphone echo processor (AEC3 with noise suppression and gain
//    control) against AEC3 alone on the same simulated room (60 ms, -10 dB),
//    single talk after 2 s of convergence; goal >= 46 dB.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/audio/echo_canceller3_factory.h"
#include "bare_audio_call.h"
#include "bench_percentile.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "platform/audio_hal.h"
#include "rtc/audio_processing_configs.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/echo_simulation.h"
#include "streaming/audio_device_module/microphone_echo_processor.h"
#include "support/child_process.h"
#include "support/engine_host_process.h"
#include "support/process_stats.h"
#include "support/pulse_server.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using orvan::bench::Percentile;
namespace test = orvan::test;
namespace internal = orvan::internal;

constexpr int kRate = 48000;
constexpr int kDefaultPairs = 5;
constexpr int kDefaultWindowSeconds = 10;
constexpr double kBurstHz = 1000.0;
constexpr int kBurstMs = 30;
constexpr int kBurstPeriodMs = 500;
constexpr int kEnvelopeMs = 1;  // envelope resolution
constexpr int kMaxLatencyMs = kBurstPeriodMs - 50;
constexpr double kLatencyGoalMs = 100.0;
constexpr double kErleGoalDb = 46.0;
constexpr auto kWait = 40s;
// A call's audio settles before its turn is measured (the receiver's jitter
// buffer starts empty, the microphone may just have opened).
constexpr auto kSettle = 4s;
constexpr int kConnectWaitMs = 30000;

const char kUsage[] =
    "usage: orvan-audio-call-bench [--pairs N] [--window-seconds S]\n"
    "                              [--server PATH] [--host PATH]\n"
    "       orvan-audio-call-bench --bare-call --alice-server ADDRESS --bob-server ADDRESS\n"
    "\n"
    "Mouth-to-ear latency (p50/p99 of tone bursts) and CPU per call of a call\n"
    "between two engine processes on loopback with the SDK's audio modules on\n"
    "private PulseAudio servers, in N turns (default 5) of S seconds (default 10)\n"
    "taken in pairs with a bare libwebrtc audio call on the same servers (the\n"
    "reference); medians over the pairs, each with its lowest and highest value,\n"
    "and the medians of the per-pair ratios. Also ERLE of the microphone echo\n"
    "processor against AEC3 alone. --bare-call runs the reference call alone (the\n"
    "benchmark starts it so) until SIGTERM.\n";

// One engine's sound server: speaker "spk", microphone "mic" fed by "feed".
struct Side {
  test::PulseServer server{std::vector<std::string>{
      "load-module module-null-sink sink_name=spk rate=48000 channels=2",
      "load-module module-null-sink sink_name=feed rate=48000 channels=2",
      "load-module module-remap-source master=feed.monitor source_name=mic rate=48000 channels=2",
      "set-default-sink spk",
      "set-default-source mic",
  }};
  std::unique_ptr<internal::IAudioHal> hal;
};
// Squared samples summed per millisecond, stamped on the steady clock.
class Envelope {
 public:
  void add(const int16_t* pcm, int32_t frames, int channels, int64_t firstFrameNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (startNs_ < 0) startNs_ = firstFrameNs;
    const int64_t perBin = kRate / 1000 * kEnvelopeMs;
    for (int32_t i = 0; i < frames; ++i) {
      const int64_t t = firstFrameNs + static_cast<int64_t>(i) * 1000000000 / kRate - startNs_;
      const size_t bin = static_cast<size_t>(std::max<int64_t>(0, t * kRate / 1000000000 / perBin));
      if (bins_.size() <= bin) bins_.resize(bin + 1, 0.0);
      const double s = pcm[i * channels];
      bins_[bin] += s * s;
    }
  }
  // The envelope as (start on the steady clock in ns, bins).
  std::pair<int64_t, std::vector<double>> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {startNs_, bins_};
  }

 private:
  mutable std::mutex mutex_;
  int64_t startNs_ = -1;
  std::vector<double> bins_;
};

std::unique_ptr<internal::IAudioStream> Record(internal::IAudioHal& hal, const std::string& id,
                                               Envelope& envelope) {
  internal::AudioCaptureHandlers handlers;
  handlers.onData = [&envelope](const int16_t* pcm, int32_t frames,
                                const internal::AudioStreamFormat& format, int64_t timeNs) {
    envelope.add(pcm, frames, format.channels, timeNs);
  };
  auto stream = hal.openCapture(id, {}, handlers, nullptr);
  if (stream && stream->start() != internal::AudioHalStatus::kOk) stream = nullptr;
  return stream;
}

// Plays bursts of a tone into `sink` for as long as it lives.
std::unique_ptr<internal::IAudioStream> PlayBursts(internal::IAudioHal& hal) {
  internal::AudioPlaybackHandlers handlers;
  auto frame = std::make_shared<int64_t>(0);
  handlers.onRender = [frame](int16_t* pcm, int32_t frames, const internal::AudioStreamFormat& f, int64_t) {
    for (int32_t i = 0; i < frames; ++i, ++*frame) {
      const int64_t inPeriod = *frame % (kRate / 1000 * kBurstPeriodMs);
      const bool on = inPeriod < kRate / 1000 * kBurstMs;
      const auto s = static_cast<int16_t>(
          on ? 12000 * std::sin(2 * M_PI * kBurstHz * static_cast<double>(*frame) / kRate) : 0);
      for (int c = 0; c < f.channels; ++c) pcm[i * f.channels + c] = s;
    }
    return frames;
  };
  auto stream = hal.openPlayback("feed", {}, handlers, nullptr);
  if (stream && stream->start() != internal::AudioHalStatus::kOk) stream = nullptr;
  return stream;
}

// Lags (ms) of the bursts of `sent` that start between `fromNs` and `toNs`
// (steady clock), found in `heard`; both envelopes on the same clock.
std::vector<double> BurstLags(const std::pair<int64_t, std::vector<double>>& sent,
                              const std::pair<int64_t, std::vector<double>>& heard, int64_t fromNs,
                              int64_t toNs) {
  std::vector<double> lags;
  const std::vector<double>& a = sent.second;
  const std::vector<double>& b = heard.second;
  const int64_t offsetMs = (heard.first - sent.first) / 1000000;  // b[0] is a[offsetMs]
  double peak = 0;
  for (double v : a) peak = std::max(peak, v);
  const int window = kBurstMs + 20;
  const auto first = static_cast<size_t>(std::max<int64_t>(1, (fromNs - sent.first) / 1000000));
  const auto last = static_cast<size_t>(std::max<int64_t>(0, (toNs - sent.first) / 1000000));
  for (size_t i = first; i < last && i + window < a.size(); ++i) {
    // A burst starts where the envelope rises above a tenth of its peak.
    if (!(a[i] > peak / 10 && a[i - 1] <= peak / 10)) continue;
    double best = 0;
    int bestLag = -1;
    for (int lag = 0; lag < kMaxLatencyMs; ++lag) {
      double sum = 0;
      for (int k = -5; k < window; ++k) {
        const int64_t ai = static_cast<int64_t>(i) + k;
        const int64_t bi = ai + lag - offsetMs;
        if (ai < 0 || bi < 0 || bi >= static_cast<int64_t>(b.size())) continue;
        sum += std::sqrt(a[ai]) * std::sqrt(b[bi]);
      }
      if (sum > best) {
        best = sum;
        bestLag = lag;
      }
    }
    if (bestLag >= 0) lags.push_back(bestLag);
    i += kBurstPeriodMs / 2;
  }
  return lags;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ERLE of `process` on the simulated room.
double Erle(const std::function<void(const int16_t*, int, int64_t)>& played,
            const std::function<void(int16_t*, int, int64_t)>& process) {
  return test::RunEchoPath({}, played, process).erleDb();
}

void ErleBench() {
  double full = 0, alone = 0;
  {
    orvan::streaming::MicrophoneEchoProcessor processor;
    int key = 0;
    orvan::streaming::EchoReferenceFeeder feeder(&key);
    full = Erle(
        [&](const int16_t* mono, int frames, int64_t playTimeNs) {
          feeder.pushPlayed(mono, frames, 1, kRate, playTimeNs);
        },
        [&](int16_t* stereo, int frames, int64_t capturedNs) {
          processor.process(stereo, frames, 2, kRate, capturedNs);
        });
    feeder.release();
  }
  {
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(config);
    builder.SetEchoControlFactory(internal::CreateCallEchoControlFactory());
    auto apm = builder.Create();
    std::vector<int16_t> reference(480);
    alone = Erle(
        [&](const int16_t* mono, int frames, int64_t) {
          reference.assign(mono, mono + frames);
          const webrtc::StreamConfig cfg(kRate, 1);
          apm->ProcessReverseStream(reference.data(), cfg, cfg, reference.data());
        },
        [&](int16_t* stereo, int frames, int64_t) {
          apm->set_stream_delay_ms(0);
          const webrtc::StreamConfig cfg(kRate, 2);
          std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
          apm->ProcessStream(stereo, cfg, cfg, out.data());
          std::copy(out.begin(), out.end(), stereo);
        });
  }
  std::printf("ERLE, single talk (60 ms, -10 dB room, after 2 s):\n");
  std::printf("  microphone echo processor %6.1f dB\n", full);
  std::printf("  AEC3 alone (reference)    %6.1f dB   ratio %.2f   goal >= %.0f dB: %s\n", alone,
              full / alone, kErleGoalDb, full >= kErleGoalDb ? "met" : "not met");
}

// The receiver's jitter-buffer target (ms) over a stretch of the call.
struct JitterTarget {
  double target = 0;  // seconds, summed over emitted samples
  uint64_t emitted = 0;
  bool ok = false;
};

JitterTarget ReadJitterTarget(test::EngineHostProcess& receiver, const std::string& peer) {
  const Json reply = receiver.request({{"cmd", "stats"}, {"peer", peer}});
  JitterTarget snapshot;
  if (!reply.value("ok", false) || !reply.contains("stats")) return snapshot;
  const Json& stats = reply["stats"];
  snapshot.target = stats.value("audioJitterBufferTargetDelay", 0.0);
  snapshot.emitted = stats.value("audioJitterBufferEmitted", uint64_t{0});
  snapshot.ok = true;
  return snapshot;
}

double TargetMs(const JitterTarget& before, const JitterTarget& after) {
  if (!before.ok || !after.ok || after.emitted <= before.emitted) return 0;
  return 1000.0 * (after.target - before.target) / static_cast<double>(after.emitted - before.emitted);
}

bool Join(test::SignalServerProcess& server, test::EngineHostProcess& host,
          const std::string& channel, const std::string& user) {
  const size_t mark = host.eventCount();
  const Json reply = host.request({{"cmd", "join"},
                                   {"channel", channel},
                                   {"user", user},
                                   {"token", server.mintToken("audio", channel, user)},
                                   {"callType", 0}});
  return reply.value("ok", false) &&
         !host.waitFor(test::EngineHostProcess::is("joinSuccess"), kWait, mark).is_null();
}

// What one turn measured.
struct Turn {
  std::vector<double> lagsMs;
  double cpu = 0;         // CPU seconds per second, the call's processes
  double cpuMuted = 0;    // the engines with both microphones off
  double jitterTargetMs = 0;
  bool ok() const { return !lagsMs.empty(); }
};

// CPU seconds per second of `pids` over the time `run` takes.
double CpuPerSecond(const std::vector<pid_t>& pids, const std::function<void()>& run) {
  double before = 0;
  for (pid_t pid : pids) before += test::CpuSeconds(pid);
  const auto start = Clock::now();
  run();
  double after = 0;
  for (pid_t pid : pids) after += test::CpuSeconds(pid);
  return (after - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

class Bench {
 public:
  Bench(std::string self, std::string serverPath, std::string hostPath, int windowSeconds)
      : self_(std::move(self)),
        serverPath_(std::move(serverPath)),
        hostPath_(std::move(hostPath)),
        window_(windowSeconds) {}

  // Servers, both engines (microphones off), the recorders and the bursts.
  // False with the reason on stderr.
  bool start() {
    if (!alice_.server.ok() || !bob_.server.ok()) {
      std::fprintf(stderr, "orvan-audio-call-bench: PulseAudio: %s%s\n",
                   alice_.server.error().c_str(), bob_.server.error().c_str());
      return false;
    }
    alice_.hal = internal::CreatePulseAudioHal(alice_.server.address());
    bob_.hal = internal::CreatePulseAudioHal(bob_.server.address());
    test::SignalServerOptions quiet;
    quiet.verbose = false;
    signal_ = std::make_unique<test::SignalServerProcess>(serverPath_, quiet);
    if (!signal_->started()) {
      std::fprintf(stderr, "orvan-audio-call-bench: signaling server: %s\n",
                   signal_->startError().c_str());
      return false;
    }
    ::setenv("PULSE_SERVER", alice_.server.address().c_str(), 1);
    alice_.engine = std::make_unique<test::EngineHostProcess>(hostPath_, "alice");
    ::setenv("PULSE_SERVER", bob_.server.address().c_str(), 1);
    bob_.engine = std::make_unique<test::EngineHostProcess>(hostPath_, "bob");
    ::unsetenv("PULSE_SERVER");
    for (test::EngineHostProcess* host : {alice_.engine.get(), bob_.engine.get()}) {
      // Audio only, as the bare call; the host's own peer polling kept rare.
      const Json reply = host->init({{"signalUrl", signal_->url()},
                                     {"sdkAudio", true},
                                     {"peerPollMs", 1000},
                                     {"camera", {{"width", 160}, {"height", 96}, {"fps", 5},
                                                 {"enabled", false}}}});
      if (!reply.value("ok", false)) {
        std::fprintf(stderr, "orvan-audio-call-bench: %s did not start: %s\n%s\n",
                     host->name().c_str(), reply.dump().c_str(), host->logText().c_str());
        return false;
      }
    }
    micRecorder_ = Record(*alice_.hal, "mic", atMicrophone_);
    speakerRecorder_ = Record(*bob_.hal, "spk.monitor", atSpeaker_);
    player_ = PlayBursts(*alice_.hal);
    if (!micRecorder_ || !speakerRecorder_ || !player_) {
      std::fprintf(stderr, "orvan-audio-call-bench: cannot open the test streams\n");
      return false;
    }
    return true;
  }

  // The engines' call with both microphones on, then off. Each turn is a
  // call of its own, as each of the bare call's is: the receiver's jitter
  // buffer starts afresh instead of carrying what earlier turns taught it.
  Turn engines() {
    Turn turn;
    const std::string channel =
        "audio-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++calls_);
    const size_t mark = bob_.engine->eventCount();
    if (!Join(*signal_, *alice_.engine, channel, "alice") ||
        !Join(*signal_, *bob_.engine, channel, "bob")) {
      std::fprintf(stderr, "orvan-audio-call-bench: join failed\n%s%s\n",
                   alice_.engine->logText().c_str(), bob_.engine->logText().c_str());
      return turn;
    }
    if (bob_.engine
            ->waitFor(test::EngineHostProcess::is("peerState", {{"peer", "alice"}, {"state", "connected"}}),
                      kWait, mark)
            .is_null()) {
      std::fprintf(stderr, "orvan-audio-call-bench: the engines' call did not connect\n");
      return turn;
    }
    setMicrophones(true);
    std::this_thread::sleep_for(kSettle);
    const JitterTarget before = ReadJitterTarget(*bob_.engine, "alice");
    const int64_t from = NowNs();
    turn.cpu = CpuPerSecond(enginePids(), [&] { std::this_thread::sleep_for(window_); });
    const int64_t to = NowNs();
    turn.jitterTargetMs = TargetMs(before, ReadJitterTarget(*bob_.engine, "alice"));
    setMicrophones(false);
    turn.lagsMs = lags(from, to);
    std::this_thread::sleep_for(kSettle / 2);
    turn.cpuMuted = CpuPerSecond(enginePids(), [&] { std::this_thread::sleep_for(window_); });
    for (test::EngineHostProcess* host : {alice_.engine.get(), bob_.engine.get()}) {
      host->request({{"cmd", "leave"}});
    }
    return turn;
  }

  // The bare call, started for its turn and stopped after it.
  Turn bareCall() {
    Turn turn;
    test::ChildProcess call;
    std::string error;
    if (!call.spawn({self_, "--bare-call", "--alice-server", alice_.server.address(),
                     "--bob-server", bob_.server.address()},
                    dir_.file("bare-call.log"), &error) ||
        !call.readLinesUntil([](const std::string& line) { return line == "connected"; },
                             kConnectWaitMs)) {
      std::fprintf(stderr, "orvan-audio-call-bench: the bare call did not connect: %s%s\n",
                   error.c_str(), test::ReadFile(dir_.file("bare-call.log")).c_str());
      return turn;
    }
    std::this_thread::sleep_for(kSettle);
    const JitterTarget before = readBareJitterTarget(call);
    const int64_t from = NowNs();
    turn.cpu = CpuPerSecond({call.pid()}, [&] { std::this_thread::sleep_for(window_); });
    const int64_t to = NowNs();
    turn.jitterTargetMs = TargetMs(before, readBareJitterTarget(call));
    call.stop();
    turn.lagsMs = lags(from, to);
    return turn;
  }

  // The bare call's receiving side, as it writes it when asked (SIGUSR1).
  static JitterTarget readBareJitterTarget(test::ChildProcess& call) {
    JitterTarget snapshot;
    if (::kill(call.pid(), SIGUSR1) != 0) return snapshot;
    call.readLinesUntil(
        [&](const std::string& line) {
          unsigned long long emitted = 0;
          if (std::sscanf(line.c_str(), "jitter %lf %llu", &snapshot.target, &emitted) != 2) {
            return false;
          }
          snapshot.emitted = emitted;
          snapshot.ok = true;
          return true;
        },
        kConnectWaitMs);
    return snapshot;
  }

 private:
  struct SideWithEngine : Side {
    std::unique_ptr<test::EngineHostProcess> engine;
  };

  void setMicrophones(bool on) {
    for (test::EngineHostProcess* host : {alice_.engine.get(), bob_.engine.get()}) {
      host->request({{"cmd", "microphone"}, {"enabled", on}});
    }
  }
  std::vector<pid_t> enginePids() const { return {alice_.engine->pid(), bob_.engine->pid()}; }
  // Bursts that started in [from, to), once the last of them has had time to
  // arrive.
  std::vector<double> lags(int64_t from, int64_t to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaxLatencyMs));
    return BurstLags(atMicrophone_.snapshot(), atSpeaker_.snapshot(), from,
                     to - int64_t{kMaxLatencyMs} * 1000000);
  }

  const std::string self_;
  const std::string serverPath_;
  const std::string hostPath_;
  const std::chrono::seconds window_;
  test::TempDir dir_;
  SideWithEngine alice_, bob_;
  std::unique_ptr<test::SignalServerProcess> signal_;
  Envelope atMicrophone_, atSpeaker_;
  std::unique_ptr<internal::IAudioStream> micRecorder_, speakerRecorder_, player_;
  int calls_ = 0;
};

// "median [lowest .. highest]" of `values` with `format` for each number.
std::string Spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "none";
  char median[32], low[32], high[32];
  std::snprintf(median, sizeof median, format, Percentile(values, 0.5));
  std::snprintf(low, sizeof low, format, *std::min_element(values.begin(), values.end()));
  std::snprintf(high, sizeof high, format, *std::max_element(values.begin(), values.end()));
  return std::string(median) + " [" + low + " .. " + high + "]";
}

int RunBareCallMode(int argc, char** argv) {
  orvan::bench::BareAudioCallOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--alice-server") {
      options.aliceServer = argv[i + 1];
    } else if (arg == "--bob-server") {
      options.bobServer = argv[i + 1];
    } else {
      std::fprintf(stderr, "orvan-audio-call-bench: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (options.aliceServer.empty() || options.bobServer.empty()) {
    std::fprintf(stderr, "orvan-audio-call-bench: --bare-call needs both servers\n%s", kUsage);
    return 2;
  }
  return orvan::bench::RunBareAudioCall(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-call") == 0) return RunBareCallMode(argc, argv);
  int pairs = kDefaultPairs;
  int windowSeconds = kDefaultWindowSeconds;
  std::string serverPath = ORVAN_SIGNAL_SERVER;
  std::string hostPath = ORVAN_ENGINE_HOST;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "orvan-audio-call-bench: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--pairs") {
      pairs = std::atoi(value.c_str());
    } else if (arg == "--window-seconds") {
      windowSeconds = std::atoi(value.c_str());
    } else if (arg == "--server") {
      serverPath = value;
    } else if (arg == "--host") {
      hostPath = value;
    } else {
      std::fprintf(stderr, "orvan-audio-call-bench: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (pairs < 5 || pairs > 100 || windowSeconds < 5 || windowSeconds > 600) {
    std::fprintf(stderr, "orvan-audio-call-bench: value out of range\n%s", kUsage);
    return 2;
  }

  ErleBench();

  // The reference call runs in a process of its own, started from this binary.
  Bench bench(std::filesystem::read_symlink("/proc/self/exe").string(), serverPath, hostPath,
              windowSeconds);
  if (!bench.start()) return 1;
  std::vector<double> ourP50, bareP50, latencyRatio, ourAll, bareAll;
  std::vector<double> ourCpu, mutedCpu, bareCpu, onOffRatio, onBareRatio, pathCpu;
  std::printf("turns of %d s (p50/p99 mouth-to-ear in ms; CPU in s/s of the call's processes):\n",
              windowSeconds);
  for (int pair = 0; pair < pairs; ++pair) {
    Turn ours, bare;
    // The order alternates, so that neither side always runs first.
    if (pair % 2 == 0) {
      bare = bench.bareCall();
      ours = bench.engines();
    } else {
      ours = bench.engines();
      bare = bench.bareCall();
    }
    if (!ours.ok() || !bare.ok()) {
      std::fprintf(stderr, "orvan-audio-call-bench: pair %d: no burst came through (%s)\n",
                   pair + 1, ours.ok() ? "bare call" : "engines");
      return 1;
    }
    const double o = Percentile(ours.lagsMs, 0.5);
    const double b = Percentile(bare.lagsMs, 0.5);
    std::printf("  pair %d  engines   p50 %6.1f p99 %6.1f (%2zu bursts, jitter target %4.1f)"
                "  CPU %.3f, microphones off %.3f\n",
                pair + 1, o, Percentile(ours.lagsMs, 0.99), ours.lagsMs.size(),
                ours.jitterTargetMs, ours.cpu, ours.cpuMuted);
    std::printf("          bare call p50 %6.1f p99 %6.1f (%2zu bursts, jitter target %4.1f)  CPU %.3f\n",
                b, Percentile(bare.lagsMs, 0.99), bare.lagsMs.size(), bare.jitterTargetMs, bare.cpu);
    std::fflush(stdout);
    ourP50.push_back(o);
    bareP50.push_back(b);
    latencyRatio.push_back(o / std::max(b, 1.0));
    ourAll.insert(ourAll.end(), ours.lagsMs.begin(), ours.lagsMs.end());
    bareAll.insert(bareAll.end(), bare.lagsMs.begin(), bare.lagsMs.end());
    ourCpu.push_back(ours.cpu);
    mutedCpu.push_back(ours.cpuMuted);
    bareCpu.push_back(bare.cpu);
    onOffRatio.push_back(ours.cpu / std::max(ours.cpuMuted, 1e-6));
    onBareRatio.push_back(ours.cpu / std::max(bare.cpu, 1e-6));
    pathCpu.push_back(ours.cpu - ours.cpuMuted);
  }
  const double p50 = Percentile(ourP50, 0.5);
  std::printf("mouth-to-ear p50, median of %d pairs [lowest .. highest]:\n", pairs);
  std::printf("  engines   %s ms   goal < %.0f ms: %s\n", Spread(ourP50, "%.1f").c_str(),
              kLatencyGoalMs, p50 < kLatencyGoalMs ? "met" : "not met");
  std::printf("  bare call %s ms (reference)\n", Spread(bareP50, "%.1f").c_str());
  std::printf("  ratio     %s\n", Spread(latencyRatio, "%.2f").c_str());
  std::printf("mouth-to-ear p99 over every burst: engines %.1f ms (%zu), bare call %.1f ms (%zu)\n",
              Percentile(ourAll, 0.99), ourAll.size(), Percentile(bareAll, 0.99), bareAll.size());
  std::printf("CPU per call (both sides, audio both ways), s/s, median of %d pairs:\n", pairs);
  std::printf("  engines, microphones on   %s\n", Spread(ourCpu, "%.3f").c_str());
  std::printf("  engines, microphones off  %s\n", Spread(mutedCpu, "%.3f").c_str());
  std::printf("  bare call (reference)     %s\n", Spread(bareCpu, "%.3f").c_str());
  std::printf("  audio path (on - off)     %s  (%.1f%% of one core)\n",
              Spread(pathCpu, "%.3f").c_str(), 100.0 * Percentile(pathCpu, 0.5));
  std::printf("  ratio on / off            %s\n", Spread(onOffRatio, "%.2f").c_str());
  std::printf("  ratio on / bare call      %s\n", Spread(onBareRatio, "%.2f").c_str());
  return 0;
}
