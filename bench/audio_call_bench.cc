// orvan-audio-call-bench: the SDK's audio path in a ONE_TO_ONE call between
// two engine processes on loopback, each with the SDK's audio device modules
// on its own private PulseAudio server, and its echo canceller.
//  - mouth-to-ear: tone bursts played into alice's microphone; each burst's
//    arrival at bob's speaker (read from its monitor) against its arrival at
//    alice's microphone (read beside the engine), by cross-correlating the
//    two envelopes; p50 and p99 in milliseconds, goal < 100 ms;
//  - CPU of the audio path per call: CPU seconds per second of both engine
//    processes with audio flowing both ways against the same call with both
//    microphones off (the reference), and their difference;
//  - ERLE: the microphone echo processor (AEC3 with noise suppression and gain
//    control) against AEC3 alone on the same simulated room (60 ms, -10 dB),
//    single talk after 2 s of convergence; goal >= 46 dB.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/audio/echo_canceller3_factory.h"
#include "bench_percentile.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "platform/audio_hal.h"
#include "rtc/audio_processing_configs.h"
#include "streaming/audio_device_module/echo_reference_bus.h"
#include "streaming/audio_device_module/echo_simulation.h"
#include "streaming/audio_device_module/microphone_echo_processor.h"
#include "support/engine_host_process.h"
#include "support/process_stats.h"
#include "support/pulse_server.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using orvan::bench::Percentile;
namespace test = orvan::test;
namespace internal = orvan::internal;

constexpr int kRate = 48000;
constexpr int kDefaultBursts = 30;
constexpr int kDefaultCpuSeconds = 10;
constexpr double kBurstHz = 1000.0;
constexpr int kBurstMs = 40;
constexpr int kBurstPeriodMs = 1000;
constexpr int kEnvelopeMs = 1;  // envelope resolution
constexpr int kMaxLatencyMs = 900;
constexpr double kLatencyGoalMs = 100.0;
constexpr double kErleGoalDb = 46.0;
constexpr auto kWait = 40s;

const char kUsage[] =
    "usage: orvan-audio-call-bench [--bursts N] [--cpu-seconds N]\n"
    "                              [--server PATH] [--host PATH]\n"
    "\n"
    "Mouth-to-ear latency (p50/p99 over N tone bursts, default 30) of a call\n"
    "between two engine processes on loopback with the SDK's audio modules on\n"
    "private PulseAudio servers; CPU of the audio path per call over\n"
    "--cpu-seconds (default 10) against the same call without audio; ERLE of\n"
    "the microphone echo processor against AEC3 alone.\n";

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
  handlers.onRender = [frame](int16_t* pcm, int32_t frames, const internal::AudioStreamFormat& f) {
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

// Lags (ms) of every burst of `sent` found in `heard`, both envelopes on the
// same clock.
std::vector<double> BurstLags(const std::pair<int64_t, std::vector<double>>& sent,
                              const std::pair<int64_t, std::vector<double>>& heard) {
  std::vector<double> lags;
  const std::vector<double>& a = sent.second;
  const std::vector<double>& b = heard.second;
  const int64_t offsetMs = (heard.first - sent.first) / 1000000;  // b[0] is a[offsetMs]
  double peak = 0;
  for (double v : a) peak = std::max(peak, v);
  const int window = kBurstMs + 20;
  for (size_t i = 1; i + window < a.size(); ++i) {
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

double CallCpuPerSecond(test::EngineHostProcess& a, test::EngineHostProcess& b, int seconds) {
  const double before = test::CpuSeconds(a.pid()) + test::CpuSeconds(b.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = test::CpuSeconds(a.pid()) + test::CpuSeconds(b.pid());
  return (after - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ERLE of `process` on the simulated room.
double Erle(const std::function<void(const int16_t*, int)>& played,
            const std::function<void(int16_t*, int)>& process) {
  return test::RunEchoPath({}, played, process).erleDb();
}

void ErleBench() {
  double full = 0, alone = 0;
  {
    orvan::streaming::MicrophoneEchoProcessor processor;
    int key = 0;
    orvan::streaming::EchoReferenceFeeder feeder(&key);
    full = Erle([&](const int16_t* mono, int frames) { feeder.pushPlayed(mono, frames, 1, kRate); },
                [&](int16_t* stereo, int frames) { processor.process(stereo, frames, 2, kRate); });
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
        [&](const int16_t* mono, int frames) {
          reference.assign(mono, mono + frames);
          const webrtc::StreamConfig cfg(kRate, 1);
          apm->ProcessReverseStream(reference.data(), cfg, cfg, reference.data());
        },
        [&](int16_t* stereo, int frames) {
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

// The receiver's jitter buffer over a stretch of the call: average delay and
// target (ms) of the audio that left it between two statistics reports.
struct JitterBufferSnapshot {
  double delay = 0;
  double target = 0;
  uint64_t emitted = 0;
  bool ok = false;
};

JitterBufferSnapshot ReadJitterBuffer(test::EngineHostProcess& receiver, const std::string& peer) {
  const Json reply = receiver.request({{"cmd", "stats"}, {"peer", peer}});
  JitterBufferSnapshot snapshot;
  if (!reply.value("ok", false) || !reply.contains("stats")) return snapshot;
  const Json& stats = reply["stats"];
  snapshot.delay = stats.value("audioJitterBufferDelay", 0.0);
  snapshot.target = stats.value("audioJitterBufferTargetDelay", 0.0);
  snapshot.emitted = stats.value("audioJitterBufferEmitted", uint64_t{0});
  snapshot.ok = true;
  return snapshot;
}

void PrintJitterBuffer(const JitterBufferSnapshot& before, const JitterBufferSnapshot& after) {
  if (!before.ok || !after.ok || after.emitted <= before.emitted) {
    std::printf("  receiver's jitter buffer: no figures\n");
    return;
  }
  const double samples = static_cast<double>(after.emitted - before.emitted);
  std::printf("  receiver's jitter buffer: average delay %.1f ms, target %.1f ms\n",
              1000.0 * (after.delay - before.delay) / samples,
              1000.0 * (after.target - before.target) / samples);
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

}  // namespace

int main(int argc, char** argv) {
  int bursts = kDefaultBursts;
  int cpuSeconds = kDefaultCpuSeconds;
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
    if (arg == "--bursts") {
      bursts = std::atoi(value.c_str());
    } else if (arg == "--cpu-seconds") {
      cpuSeconds = std::atoi(value.c_str());
    } else if (arg == "--server") {
      serverPath = value;
    } else if (arg == "--host") {
      hostPath = value;
    } else {
      std::fprintf(stderr, "orvan-audio-call-bench: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (bursts < 5 || bursts > 10000 || cpuSeconds < 1 || cpuSeconds > 600) {
    std::fprintf(stderr, "orvan-audio-call-bench: value out of range\n%s", kUsage);
    return 2;
  }

  ErleBench();

  Side aliceSide, bobSide;
  if (!aliceSide.server.ok() || !bobSide.server.ok()) {
    std::fprintf(stderr, "orvan-audio-call-bench: PulseAudio: %s%s\n",
                 aliceSide.server.error().c_str(), bobSide.server.error().c_str());
    return 1;
  }
  aliceSide.hal = internal::CreatePulseAudioHal(aliceSide.server.address());
  bobSide.hal = internal::CreatePulseAudioHal(bobSide.server.address());
  test::SignalServerOptions quiet;
  quiet.verbose = false;
  test::SignalServerProcess server(serverPath, quiet);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-audio-call-bench: signaling server: %s\n",
                 server.startError().c_str());
    return 1;
  }
  ::setenv("PULSE_SERVER", aliceSide.server.address().c_str(), 1);
  test::EngineHostProcess alice(hostPath, "alice");
  ::setenv("PULSE_SERVER", bobSide.server.address().c_str(), 1);
  test::EngineHostProcess bob(hostPath, "bob");
  ::unsetenv("PULSE_SERVER");
  for (test::EngineHostProcess* host : {&alice, &bob}) {
    const Json reply = host->init({{"signalUrl", server.url()},
                                   {"sdkAudio", true},
                                   {"microphone", true},
                                   {"camera", {{"width", 160}, {"height", 96}, {"fps", 5}}}});
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "orvan-audio-call-bench: %s did not start: %s\n%s\n",
                   host->name().c_str(), reply.dump().c_str(), host->logText().c_str());
      return 1;
    }
  }
  const std::string channel = "audio-bench-" + std::to_string(::getpid());
  if (!Join(server, alice, channel, "alice") || !Join(server, bob, channel, "bob")) {
    std::fprintf(stderr, "orvan-audio-call-bench: join failed\n%s%s\n", alice.logText().c_str(),
                 bob.logText().c_str());
    return 1;
  }
  Envelope atMicrophone, atSpeaker;
  auto micRecorder = Record(*aliceSide.hal, "mic", atMicrophone);
  auto speakerRecorder = Record(*bobSide.hal, "spk.monitor", atSpeaker);
  auto player = PlayBursts(*aliceSide.hal);
  if (!micRecorder || !speakerRecorder || !player) {
    std::fprintf(stderr, "orvan-audio-call-bench: cannot open the test streams\n");
    return 1;
  }
  // Let the call's audio settle, then measure.
  std::this_thread::sleep_for(3s);
  const JitterBufferSnapshot jitterBefore = ReadJitterBuffer(bob, "alice");
  std::this_thread::sleep_for(std::chrono::milliseconds(bursts * kBurstPeriodMs + 1000));
  const JitterBufferSnapshot jitterAfter = ReadJitterBuffer(bob, "alice");
  player = nullptr;
  micRecorder = nullptr;
  speakerRecorder = nullptr;
  std::vector<double> lags = BurstLags(atMicrophone.snapshot(), atSpeaker.snapshot());
  // The first bursts meet a jitter buffer still settling.
  if (lags.size() > 8) lags.erase(lags.begin(), lags.begin() + 8);
  if (lags.empty()) {
    std::fprintf(stderr, "orvan-audio-call-bench: no burst came through\n");
    return 1;
  }
  const double p50 = Percentile(lags, 0.5);
  std::printf("mouth-to-ear over the call (%zu bursts): p50 %.1f ms  p99 %.1f ms   goal < %.0f ms: %s\n",
              lags.size(), p50, Percentile(lags, 0.99), kLatencyGoalMs,
              p50 < kLatencyGoalMs ? "met" : "not met");
  PrintJitterBuffer(jitterBefore, jitterAfter);

  const double withAudio = CallCpuPerSecond(alice, bob, cpuSeconds);
  for (test::EngineHostProcess* host : {&alice, &bob}) {
    host->request({{"cmd", "microphone"}, {"enabled", false}});
  }
  std::this_thread::sleep_for(1s);
  const double withoutAudio = CallCpuPerSecond(alice, bob, cpuSeconds);
  std::printf("CPU of both engines: %.3f s/s with audio both ways, %.3f s/s microphones off "
              "(reference); audio path %.3f s/s per call (%.1f%% of one core), ratio %.2f\n",
              withAudio, withoutAudio, withAudio - withoutAudio,
              100.0 * (withAudio - withoutAudio), withAudio / std::max(withoutAudio, 1e-6));
  return 0;
}
