// orvan-qoe-bench: what quality telemetry costs.
//
// 1. Call CPU: a ONE_TO_ONE video call between two c_api_peer processes (the
//    C interface, real orvan-signal, Xvfb, fake cameras) held for --hold
//    seconds, with telemetry on (an ingest key, the collector in
//    orvan-devserver, 1-second samples) and, as the reference in the same
//    run, off (no key). Rounds alternate; the figure is the extra CPU of
//    both processes per call-second, as a share of the reference call's CPU.
//    Each process also writes its threads' CPU before it leaves: the share
//    of the telemetry threads (orvan.qoe*) is the same cost without the
//    noise of two separate calls.
// 2. Pipeline: records per second through session, runtime filter, queue,
//    batch encoding and an uploader that accepts at once, on one core,
//    against encoding the same records alone.
// 3. Process sample: what one sample of the process's figures costs (the
//    work of every 1-second sample task) in a process of 60 threads, against
//    reading the same figures from /proc/self/stat as files.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interleaved_runs.h"
#include "qoe/qoe_platform.h"
#include "qoe/qoe_runtime.h"
#include "support/dev_server_process.h"
#include "support/run_command.h"
#include "support/signal_server_process.h"
#include "support/temp_dir.h"
// Xlib last.
#include "support/xvfb_display.h"

namespace {

using namespace orvan;
using namespace orvan::qoe;
using orvan::bench::Describe;
using orvan::bench::Ratios;
using orvan::bench::RunInTurns;
using orvan::bench::SpreadOf;

const char kUsage[] =
    "usage: orvan-qoe-bench [--rounds R] [--hold SECONDS] [--records N] [--no-call]\n"
    "\n"
    "Extra CPU per call-second of quality telemetry in a two-process video call\n"
    "(telemetry on against off, R rounds, default 5, calls held SECONDS, default 20),\n"
    "and records per second of the telemetry pipeline on one core against\n"
    "encoding the same records alone (N records a round, default 200000).\n";

// Seconds of CPU the children of one shell command used (bash `times`).
double ChildCpuSeconds(const std::string& out) {
  // The last line of `times`: children's user and system, "0m1.234s 0m0.567s".
  const size_t at = out.rfind('\n', out.size() - 2);
  const std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
  double total = 0;
  int minutes = 0;
  double seconds = 0;
  const char* p = line.c_str();
  for (int i = 0; i < 2; ++i) {
    int used = 0;
    if (std::sscanf(p, " %dm%lfs%n", &minutes, &seconds, &used) != 2) return -1;
    total += minutes * 60 + seconds;
    p += used;
  }
  return total;
}

// Percent of the CPU time in a c_api_peer --thread-cpu file (name, tab,
// nanoseconds per thread) that threads named orvan.qoe* ran; -1 without any.
double TelemetryThreadShare(const std::string& path) {
  std::ifstream in(path);
  std::string name;
  double ran = 0, all = 0, telemetry = 0;
  while (std::getline(in, name, '\t') && in >> ran) {
    in.ignore(1);
    all += ran;
    if (name.rfind("orvan.qoe", 0) == 0) telemetry += ran;
  }
  return all > 0 ? telemetry * 100.0 / all : -1;
}

struct CallRig {
  test::TempDir dir;
  std::unique_ptr<test::SignalServerProcess> signal;
  std::unique_ptr<test::DevServerProcess> collector;
  int hold = 20;
  int run = 0;

  bool start() {
    signal = std::make_unique<test::SignalServerProcess>(ORVAN_SIGNAL_SERVER);
    collector = std::make_unique<test::DevServerProcess>(ORVAN_DEV_SERVER, test::DevServerProcessOptions(),
                                                         std::vector<std::string>{"--quiet"});
    if (!signal->started() || !collector->started()) return false;
    for (const char* mode : {"on", "off"}) {
      std::filesystem::create_directories(dir.file(std::string(mode) + "/OrvanetSDK"));
      nlohmann::json config = {{"ice", {{"loopback_only", true}}}};
      if (std::string(mode) == "on") {
        config["qoe"] = {{"ingest_key", "bench-key"}, {"upload_url", collector->baseUrl() + "/v2/qoe/batch"}};
      }
      dir.write(std::string(mode) + "/OrvanetSDK/orvan_sdk_internal.json", config.dump());
    }
    return true;
  }

  std::string peer(const std::string& mode, const std::string& role, const std::string& other,
                   const std::string& channel, const std::string& extra, const std::string& threadCpu) {
    const std::string logs = dir.file("logs-" + role);
    std::filesystem::create_directories(logs);
    return "XDG_CONFIG_HOME=" + test::ShellQuote(dir.file(mode)) + " timeout -s KILL " +
           std::to_string(hold + 120) + " " + test::ShellQuote(C_API_PEER) + " --" + role + " --signal " +
           test::ShellQuote(signal->url()) + " --channel " + channel + " --user " + role + " --peer " + other +
           " --token " + test::ShellQuote(signal->mintToken("bench", channel, role)) + " --log-dir " +
           test::ShellQuote(logs) + " --timeout " + std::to_string(hold + 90) + " --video" + extra +
           " --thread-cpu " + test::ShellQuote(threadCpu) + " >/dev/null 2>&1";
  }

  // CPU seconds of both processes over one call; -1 when it failed.
  // `telemetryShare` receives the telemetry threads' own share of the CPU
  // both processes had used when they left, in percent.
  double call(const std::string& mode, double* telemetryShare) {
    const std::string channel = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++run);
    const std::string threadCpu = dir.file("threads-" + std::to_string(run) + ".tsv");
    std::string out;
    const std::string command =
        "( " + peer(mode, "host", "controller", channel, "", threadCpu) + " & " +
        peer(mode, "controller", "host", channel, " --hold " + std::to_string(hold), threadCpu) + "; wait ); times";
    if (test::RunCommand("bash -c " + test::ShellQuote(command), out) != 0) return -1;
    *telemetryShare = TelemetryThreadShare(threadCpu);
    return ChildCpuSeconds(out);
  }
};

class AcceptingUploader final : public OrvanQoEUploader {
 public:
  void upload(const std::string& payload, std::shared_ptr<OrvanQoEUploadCallback> callback) override {
    bytes += payload.size();
    callback->onSuccess(std::string("{\"code\":0}"));
  }
  std::atomic<size_t> bytes{0};
};

QoeFields SampleFields() {
  QoeFields f;
  f.put("recvVideoBitrateKbps", int64_t{800});
  f.put("recvVideoFps", int64_t{30});
  f.put("rttMs", int64_t{40});
  f.put("downlinkLoss", 0.5);
  f.put("videoFreezeMs", int64_t{0});
  f.put("connectionState", "CONNECTED");
  f.put("mediaState", "FLOWING");
  f.put("sampleWindowMs", int64_t{2000});
  return f;
}

// Seconds for `records` period reports through the whole pipeline.
double PipelineSeconds(int records) {
  auto executor = std::make_shared<QoeThreadExecutor>();
  auto uploader = std::make_shared<AcceptingUploader>();
  QoeRuntime::Deps deps;
  deps.config.queueCapacity = 1000;
  deps.appPackage = "bench";
  deps.ingestKey = "k";
  deps.clock = std::make_shared<SystemQoeClock>();
  deps.executor = executor;
  deps.defaultUploader = uploader;
  deps.collectWithoutUploadUrl = true;
  deps.config.uploadUrl = "http://127.0.0.1:9/v2/qoe/batch";
  std::shared_ptr<QoeRuntime> runtime = QoeRuntime::create(std::move(deps));
  runtime->refreshUploadState();
  QoeSessionParams params;
  params.protocol = "RTC";
  params.role = "broadcaster";
  std::unique_ptr<QoeSession> session = runtime->sessionManager()->startSession(params);
  const QoeFields fields = SampleFields();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    session->sample(fields);
    // Records beyond the queue's bound would be dropped: wait for the uploader.
    while (runtime->queuedRecords() > 900) std::this_thread::yield();
  }
  while (runtime->queuedRecords() > 0) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  runtime->release();
  executor->shutdown();
  return seconds;
}

// Seconds for `samples` samples of the process's figures from `sources`.
double ProcessSampleSeconds(int samples, const QoePlatformSources& sources) {
  QoeCpuSampleState state;
  double memory = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < samples; ++i) memory += qoeSampleProcessMetrics(state, sources).memoryMb;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return memory > 0 ? seconds : -1;
}

// Seconds to encode the same number of records in batches of 20 alone.
double EncodeSeconds(int records) {
  QoeBatch batch;
  batch.batchId = generateUuidV4();
  QoeQueuedRecord q;
  q.record.type = QoeRecordType::kPeriodReport;
  q.record.sessionId = generateUuidV4();
  q.record.fields = SampleFields();
  for (int i = 0; i < 20; ++i) batch.records.push_back(q);
  const QoeJsonPayloadEncoder encoder;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records / 20; ++i) bytes += encoder.encode(batch).size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return bytes > 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = orvan::bench::kDefaultRounds;
  int hold = 20;
  int records = 200000;
  bool runCall = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--no-call") {
      runCall = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const int value = std::atoi(argv[++i]);
    if (a == "--rounds" && value >= 1 && value <= 50) rounds = value;
    else if (a == "--hold" && value >= 5 && value <= 600) hold = value;
    else if (a == "--records" && value >= 1000 && value <= 10000000) records = value;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // One core for the pipeline figure: the caller's thread and the QoE threads.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  sched_setaffinity(0, sizeof one, &one);
  std::vector<double> pipeline, encode;
  RunInTurns(rounds, {[&](int) {
                        pipeline.push_back(PipelineSeconds(records));
                        return pipeline.back() > 0;
                      },
                      [&](int) {
                        encode.push_back(EncodeSeconds(records));
                        return encode.back() > 0;
                      }});
  // The process sample, with the threads of a call's process around it.
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> idle;
    for (int i = 0; i < 60; ++i) {
      idle.emplace_back([&stop] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    QoePlatformSources asFiles;
    asFiles.procRoot = "/proc/.";  // the same /proc, read as files
    constexpr int kSamples = 20000;
    std::vector<double> own, files;
    RunInTurns(rounds, {[&](int) {
                          own.push_back(ProcessSampleSeconds(kSamples, QoePlatformSources()));
                          return own.back() > 0;
                        },
                        [&](int) {
                          files.push_back(ProcessSampleSeconds(kSamples, asFiles));
                          return files.back() > 0;
                        }});
    stop = true;
    for (std::thread& t : idle) t.join();
    std::vector<double> micros;
    for (double s : own) micros.push_back(s * 1e6 / kSamples);
    std::printf("process sample (us): %s\n", Describe(SpreadOf(micros)).c_str());
    std::printf("process sample / reading /proc/self/stat as files: %s\n",
                Describe(SpreadOf(Ratios(own, files))).c_str());
  }
  sched_setaffinity(0, sizeof all, &all);
  std::vector<double> perSecond;
  for (double s : pipeline) perSecond.push_back(records / s);
  std::printf("pipeline records per second on one core: %s\n", Describe(SpreadOf(perSecond), 0).c_str());
  std::printf("pipeline time / encoding alone: %s\n", Describe(SpreadOf(Ratios(pipeline, encode))).c_str());

  if (!runCall) return 0;
  test::XvfbDisplay x(1024, 768);
  if (!x.ok()) {
    std::fprintf(stderr, "orvan-qoe-bench: no Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("ORVAN_FAKE_CAMERAS", "cam0|Fake Camera|320x240|15-15", 1);
  setenv("ORVAN_RENDERER", "avsamplelayer", 1);
  CallRig rig;
  rig.hold = hold;
  if (!rig.start()) {
    std::fprintf(stderr, "orvan-qoe-bench: servers did not start\n");
    return 1;
  }
  std::vector<double> on, off, onShare, offShare;
  const bool ok = RunInTurns(rounds, {[&](int) {
                                        double share = -1;
                                        on.push_back(rig.call("on", &share));
                                        onShare.push_back(share);
                                        return on.back() > 0;
                                      },
                                      [&](int) {
                                        double share = -1;
                                        off.push_back(rig.call("off", &share));
                                        offShare.push_back(share);
                                        return off.back() > 0;
                                      }});
  if (!ok) {
    std::fprintf(stderr, "orvan-qoe-bench: a call failed\n");
    return 1;
  }
  std::vector<double> extraShare;
  for (size_t i = 0; i < on.size() && i < off.size(); ++i) extraShare.push_back((on[i] - off[i]) * 100.0 / off[i]);
  std::printf("call CPU, telemetry off (s per call): %s\n", Describe(SpreadOf(off)).c_str());
  std::printf("call CPU, telemetry on (s per call): %s\n", Describe(SpreadOf(on)).c_str());
  std::printf("telemetry extra CPU, %% of the call's CPU: %s\n", Describe(SpreadOf(extraShare)).c_str());
  std::printf("telemetry extra CPU per call-second (ms): %s\n",
              Describe(SpreadOf([&] {
                         std::vector<double> v;
                         for (size_t i = 0; i < on.size() && i < off.size(); ++i) {
                           v.push_back((on[i] - off[i]) * 1000.0 / hold);
                         }
                         return v;
                       }()))
                  .c_str());
  // The same cost read inside the processes, free of the call's own noise:
  // what the telemetry threads used against everything both processes used.
  std::printf("telemetry threads' own CPU, %% of the call's CPU, telemetry on: %s\n",
              Describe(SpreadOf(onShare), 3).c_str());
  std::printf("telemetry threads' own CPU, %% of the call's CPU, telemetry off: %s\n",
              Describe(SpreadOf(offShare), 3).c_str());
  return 0;
}
