// orvan-data-channel-bench: input-event latency and binary throughput over the
// engines' data channels. Starts orvan-signal on 127.0.0.1 and two engine host
// processes (tests/support/engine_host_process.h) in a ONE_TO_ONE call. One
// round measures, on the engines:
//  1. N mouse moves (default 10,000, one every 200 us) from alice to bob,
//     each timed from just before sendMouseMove to the start of bob's
//     input-event callback (both hosts read the same steady clock), and
//     from the time it was due (which also holds a late sender's wait);
//  2. 64 MiB of binary data in 64 KiB sendData calls, timed from the first
//     call to the data callback receiving the last byte;
// and the same on bare libwebrtc data channels in this process
// (plain_data_channel.h), both ends on one stack ("plain") and on a stack
// each ("plain2", two network threads like the two engine processes). The
// three run in turns for R rounds (default 5, interleaved_runs.h); printed
// are each round's figures, then the median over the rounds with its spread
// of p50, p99 and maximum latency, of MiB/s, and of the engines' per-round
// ratio to each plain figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine_pair.h"
#include "interleaved_runs.h"
#include "plain_data_channel.h"
#include "system_call_cost.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"

namespace {

using Json = nlohmann::json;
using orvan::bench::Percentile;
using orvan::test::EngineHostProcess;
using orvan::test::SignalServerOptions;
using orvan::test::SignalServerProcess;
using namespace std::chrono_literals;

constexpr int kDefaultEvents = 10000;
constexpr int kMaxEvents = 100000;
constexpr int kDefaultIntervalUs = 200;
constexpr int kDefaultMegabytes = 64;
constexpr int kMaxMegabytes = 1024;
constexpr int kOneToOne = 0;
constexpr auto kSetupWait = 60s;
constexpr auto kRunWait = 300s;
constexpr char kVhost[] = "bench";
// The goals: input events within 2 ms at p99, and the engines moving data at
// 0.8 of the bare channel or better.
constexpr double kInputP99GoalMs = 2.0;
constexpr double kThroughputGoalRatio = 0.8;

const char kUsage[] =
    "usage: orvan-data-channel-bench [--events N] [--interval-us US] [--megabytes M]\n"
    "                                [--rounds R] [--server PATH] [--host PATH]\n"
    "\n"
    "Two engines in separate processes on 127.0.0.1, in a ONE_TO_ONE call through a\n"
    "real signaling server. Measures the latency of N mouse moves (default 10000,\n"
    "one every 200 us) from sendMouseMove to the far side's input-event callback,\n"
    "and the throughput of an M MiB (default 64) binary transfer in 64 KiB pieces,\n"
    "beside bare libwebrtc data channels on one stack and on a stack per peer, all\n"
    "in turns for R rounds (default 5); prints the medians over the rounds.\n";

struct Settings {
  int events = kDefaultEvents;
  int intervalUs = kDefaultIntervalUs;
  int megabytes = kDefaultMegabytes;
  int rounds = orvan::bench::kDefaultRounds;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

int Fail(const std::string& what, const EngineHostProcess& alice, const EngineHostProcess& bob) {
  std::fprintf(stderr, "orvan-data-channel-bench: %s\n%s%s\n", what.c_str(),
               alice.logText().c_str(), bob.logText().c_str());
  return 1;
}

bool DataChannelOpen(EngineHostProcess& host, const std::string& peer) {
  const auto deadline = std::chrono::steady_clock::now() + kSetupWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& p : host.request({{"cmd", "peers"}}).value("peers", Json::array())) {
      if (p.value("peer", "") == peer && p.value("dataChannel", false)) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Latencies in milliseconds of the events bob received; `lost` counts the rest.
bool MeasureInputLatency(EngineHostProcess& alice, EngineHostProcess& bob, const Settings& settings,
                         std::vector<double>& latencies, std::vector<double>& fromDue, int& lost) {
  bob.request({{"cmd", "inputCallback"}, {"mode", "record"}});
  const Json reply = alice.request({{"cmd", "sendInputBurst"},
                                    {"to", "bob"},
                                    {"count", settings.events},
                                    {"intervalUs", settings.intervalUs}},
                                   kRunWait);
  const Json sent = reply.value("sentUs", Json::array());
  const Json due = reply.value("dueUs", Json::array());
  if (static_cast<int>(sent.size()) != settings.events || due.size() != sent.size()) return false;

  std::map<int64_t, int64_t> arrived;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (static_cast<int>(arrived.size()) < settings.events &&
         std::chrono::steady_clock::now() < deadline) {
    for (const Json& record :
         bob.request({{"cmd", "takeInputRecord"}}).value("records", Json::array())) {
      arrived.emplace(record[0].get<int64_t>(), record[1].get<int64_t>());
    }
    std::this_thread::sleep_for(50ms);
  }
  lost = 0;
  for (int i = 0; i < settings.events; ++i) {
    const auto it = arrived.find(i);
    if (it == arrived.end()) {
      ++lost;
      continue;
    }
    latencies.push_back(static_cast<double>(it->second - sent[i].get<int64_t>()) / 1000.0);
    fromDue.push_back(static_cast<double>(it->second - due[i].get<int64_t>()) / 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(fromDue.begin(), fromDue.end());
  bob.request({{"cmd", "inputCallback"}, {"mode", "emit"}});
  return !latencies.empty();
}

// MiB per second of one transfer, or a negative value when it failed.
double MeasureThroughput(EngineHostProcess& alice, EngineHostProcess& bob, uint64_t bytes) {
  // Each transfer is checked on its own: bob counts from zero again.
  bob.request({{"cmd", "dataCallback"}, {"enabled", true}});
  const size_t mark = bob.eventCount();
  const Json reply =
      alice.request({{"cmd", "sendData"}, {"to", "bob"}, {"size", bytes}, {"seed", 5}}, kRunWait);
  if (reply.value("result", -1) != 0 || reply.value("sent", uint64_t{0}) != bytes) return -1;
  const Json last = bob.waitFor(
      [bytes](const Json& e) {
        return e.value("event", "") == "data" && e.value("total", uint64_t{0}) >= bytes;
      },
      kRunWait, mark);
  if (last.is_null() || last.value("totalHash", "") != reply.value("hash", "x")) return -1;
  const double seconds =
      static_cast<double>(last.value("us", int64_t{0}) - reply.value("startUs", int64_t{0})) / 1e6;
  return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : -1;
}

// One measurement's figures in one round.
struct RoundFigures {
  std::vector<double> p50, p99, max;  // latency, ms
  std::vector<double> dueP99;  // latency from the due time, ms
  std::vector<double> lost;
  std::vector<double> mibPerSecond;

  void add(std::vector<double> latencies, const std::vector<double>& fromDue, int lostEvents,
           double rate) {
    p50.push_back(Percentile(latencies, 0.5));
    p99.push_back(Percentile(latencies, 0.99));
    max.push_back(Percentile(latencies, 1.0));
    dueP99.push_back(Percentile(fromDue, 0.99));
    lost.push_back(lostEvents);
    mibPerSecond.push_back(rate);
  }
};

void PrintRound(int round, const char* name, const RoundFigures& figures) {
  std::printf("  round %d  %-7s p50 %.3f  p99 %.3f  max %.3f ms  (p99 from due %.3f)  lost %.0f  %.1f MiB/s\n",
              round + 1, name, figures.p50.back(), figures.p99.back(), figures.max.back(),
              figures.dueP99.back(), figures.lost.back(), figures.mibPerSecond.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage,
                                        {{"--events", &settings.events, 1, kMaxEvents},
                                         {"--interval-us", &settings.intervalUs, 0, 1000000},
                                         {"--megabytes", &settings.megabytes, 1, kMaxMegabytes},
                                         {"--rounds", &settings.rounds, 1, 100}},
                                        &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SignalServerOptions options;
  options.verbose = false;
  SignalServerProcess server(settings.server, options);
  if (!server.started()) {
    std::fprintf(stderr, "orvan-data-channel-bench: signaling server: %s\n",
                 server.startError().c_str());
    return 1;
  }
  EngineHostProcess alice(settings.host, "alice");
  EngineHostProcess bob(settings.host, "bob");
  const std::string channel = "dc-bench-" + std::to_string(::getpid());
  for (EngineHostProcess* host : {&alice, &bob}) {
    const Json init = host->init(
        {{"signalUrl", server.url()}, {"camera", {{"width", 160}, {"height", 96}, {"fps", 5}}}});
    if (!init.value("ok", false)) return Fail(host->name() + " did not start", alice, bob);
    const std::string user = host->name();
    const Json join = host->request({{"cmd", "join"},
                                     {"channel", channel},
                                     {"user", user},
                                     {"token", server.mintToken(kVhost, channel, user)},
                                     {"callType", kOneToOne}});
    if (!join.value("ok", false)) return Fail(user + " could not join", alice, bob);
  }
  if (!DataChannelOpen(alice, "bob") || !DataChannelOpen(bob, "alice")) {
    return Fail("data channels did not open", alice, bob);
  }

  const uint64_t bytes = static_cast<uint64_t>(settings.megabytes) << 20;
  std::printf("%d rounds of: %d events every %d us, then %d MiB in 64 KiB messages, on 127.0.0.1\n",
              settings.rounds, settings.events, settings.intervalUs, settings.megabytes);
  const orvan::bench::SystemCallCost cost = orvan::bench::MeasureSystemCallCost();
  std::printf("this machine: a system call %.2f us, a 1200-byte datagram sent and read on 127.0.0.1 "
              "%.2f us (the plain channels' sockets make about eight calls per data packet, the "
              "engines' network threads about one)\n",
              cost.nullCallUs, cost.loopbackDatagramUs);
  RoundFigures engines;
  RoundFigures plain;
  RoundFigures plain2;
  std::string failure;
  const auto measureEngines = [&](int round) {
    std::vector<double> latencies;
    std::vector<double> fromDue;
    int lost = 0;
    if (!MeasureInputLatency(alice, bob, settings, latencies, fromDue, lost)) {
      failure = "no input event arrived";
      return false;
    }
    const double rate = MeasureThroughput(alice, bob, bytes);
    if (rate < 0) {
      failure = "the transfer did not arrive intact";
      return false;
    }
    engines.add(std::move(latencies), fromDue, lost, rate);
    PrintRound(round, "engines", engines);
    return true;
  };
  const auto measurePlain = [&](orvan::bench::PlainStacks stacks, RoundFigures& figures, const char* name) {
    return [&figures, &failure, &settings, stacks, name, bytes](int round) {
      orvan::bench::PlainFigures measured =
          orvan::bench::MeasurePlainDataChannel(stacks, settings.events, settings.intervalUs, bytes);
      if (!measured.error.empty() || measured.latenciesMs.empty()) {
        failure = std::string(name) + " baseline: " + measured.error;
        return false;
      }
      figures.add(std::move(measured.latenciesMs), measured.fromDueMs, measured.lost,
                  measured.mibPerSecond);
      PrintRound(round, name, figures);
      return true;
    };
  };
  using orvan::bench::PlainStacks;
  if (!orvan::bench::RunInTurns(settings.rounds,
                                {measureEngines, measurePlain(PlainStacks::kShared, plain, "plain"),
                                 measurePlain(PlainStacks::kSeparate, plain2, "plain2")})) {
    return Fail(failure, alice, bob);
  }

  using orvan::bench::Describe;
  using orvan::bench::Ratios;
  using orvan::bench::SpreadOf;
  const auto line = [](const char* label, const std::vector<double>& values, int decimals) {
    std::printf("  %-42s %s\n", label, Describe(SpreadOf(values), decimals).c_str());
  };
  std::printf("one-way latency (ms), median over the rounds:\n");
  line("engines  sendMouseMove -> input p50", engines.p50, 3);
  line("engines  p99", engines.p99, 3);
  line("engines  max", engines.max, 3);
  line("plain    DataChannel Send -> OnMessage p50", plain.p50, 3);
  line("plain    p99", plain.p99, 3);
  line("plain2   one stack per peer p50", plain2.p50, 3);
  line("plain2   p99", plain2.p99, 3);
  // The plain channels' Send waits for the signaling and network threads, so
  // a slow send delays the next ones before they are stamped; the engines'
  // send returns at once and the wait is in the figures above. From each
  // event's due time both include it.
  line("engines  p99 from the due time", engines.dueP99, 3);
  line("plain    p99 from the due time", plain.dueP99, 3);
  line("plain2   p99 from the due time", plain2.dueP99, 3);
  const double p99 = SpreadOf(engines.p99).median;
  std::printf("  engines p99 goal < %.1f ms: %s\n", kInputP99GoalMs, p99 < kInputP99GoalMs ? "met" : "missed");
  std::printf("throughput (MiB/s), median over the rounds:\n");
  line("engines  sendData -> data callback", engines.mibPerSecond, 1);
  line("plain    one stack, <= 4 MiB buffered", plain.mibPerSecond, 1);
  line("plain2   one stack per peer", plain2.mibPerSecond, 1);
  // Each ratio compares figures of one round, taken minutes apart at most.
  const std::vector<double> toPlain = Ratios(engines.mibPerSecond, plain.mibPerSecond);
  const std::vector<double> toPlain2 = Ratios(engines.mibPerSecond, plain2.mibPerSecond);
  line("ratio    engines / plain, per round", toPlain, 2);
  line("ratio2   engines / plain2, per round", toPlain2, 2);
  const bool met = SpreadOf(toPlain).median >= kThroughputGoalRatio &&
                   SpreadOf(toPlain2).median >= kThroughputGoalRatio;
  std::printf("  median ratios goal >= %.1f of each plain channel: %s\n", kThroughputGoalRatio,
              met ? "met" : "missed");
  return 0;
}
