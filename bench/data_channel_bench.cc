// orvan-data-channel-bench: input-event latency and binary throughput over the
// engines' data channels. Starts orvan-signal on 127.0.0.1 and two engine host
// processes (tests/support/engine_host_process.h) in a ONE_TO_ONE call, then
//  1. sends N mouse moves (default 10,000, one every 200 us) from alice to
//     bob and times each from just before sendMouseMove to the start of bob's
//     input-event callback (both hosts read the same steady clock);
//  2. sends 64 MiB of binary data in 64 KiB sendData calls and times it from
//     the first call to the data callback receiving the last byte.
// then does the same on bare libwebrtc data channels in this process
// (plain_data_channel.h), both ends on one stack ("plain") and on a stack
// each ("plain2", two network threads like the two engine processes), and
// prints all: p50, p99 and maximum latency, lost events, and MiB/s with the
// engines' share of each plain figure.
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
#include "plain_data_channel.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"

namespace {

using Json = nlohmann::json;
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

const char kUsage[] =
    "usage: orvan-data-channel-bench [--events N] [--interval-us US] [--megabytes M]\n"
    "                                [--server PATH] [--host PATH]\n"
    "\n"
    "Two engines in separate processes on 127.0.0.1, in a ONE_TO_ONE call through a\n"
    "real signaling server. Measures the latency of N mouse moves (default 10000,\n"
    "one every 200 us) from sendMouseMove to the far side's input-event callback,\n"
    "and the throughput of an M MiB (default 64) binary transfer in 64 KiB pieces.\n";

struct Settings {
  int events = kDefaultEvents;
  int intervalUs = kDefaultIntervalUs;
  int megabytes = kDefaultMegabytes;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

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
                         std::vector<double>& latencies, int& lost) {
  bob.request({{"cmd", "inputCallback"}, {"mode", "record"}});
  const Json reply = alice.request({{"cmd", "sendInputBurst"},
                                    {"to", "bob"},
                                    {"count", settings.events},
                                    {"intervalUs", settings.intervalUs}},
                                   kRunWait);
  const Json sent = reply.value("sentUs", Json::array());
  if (static_cast<int>(sent.size()) != settings.events) return false;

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
  }
  std::sort(latencies.begin(), latencies.end());
  bob.request({{"cmd", "inputCallback"}, {"mode", "emit"}});
  return !latencies.empty();
}

// MiB per second of one transfer, or a negative value when it failed.
double MeasureThroughput(EngineHostProcess& alice, EngineHostProcess& bob, uint64_t bytes) {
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

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage, {{"--events", &settings.events, 1, kMaxEvents},
                                   {"--interval-us", &settings.intervalUs, 0, 1000000},
                                   {"--megabytes", &settings.megabytes, 1, kMaxMegabytes}},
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

  std::vector<double> latencies;
  int lost = 0;
  if (!MeasureInputLatency(alice, bob, settings, latencies, lost)) {
    return Fail("no input event arrived", alice, bob);
  }
  const uint64_t bytes = static_cast<uint64_t>(settings.megabytes) << 20;
  const double rate = MeasureThroughput(alice, bob, bytes);
  if (rate < 0) return Fail("the transfer did not arrive intact", alice, bob);

  using orvan::bench::PlainStacks;
  const orvan::bench::PlainFigures shared =
      orvan::bench::MeasurePlainDataChannel(PlainStacks::kShared, settings.events,
                                            settings.intervalUs, bytes);
  const orvan::bench::PlainFigures separate =
      orvan::bench::MeasurePlainDataChannel(PlainStacks::kSeparate, settings.events,
                                            settings.intervalUs, bytes);
  for (const orvan::bench::PlainFigures* plain : {&shared, &separate}) {
    if (!plain->error.empty() || plain->latenciesMs.empty()) {
      std::fprintf(stderr, "orvan-data-channel-bench: plain baseline: %s\n",
                   plain->error.c_str());
      return 1;
    }
  }

  std::printf("one-way latency, %d events every %d us, on 127.0.0.1 (ms):\n", settings.events,
              settings.intervalUs);
  std::printf(
      "  engines  sendMouseMove -> far input callback  p50 %.3f  p99 %.3f  max %.3f  lost %d\n",
      Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.back(), lost);
  std::printf(
      "  plain    DataChannel Send -> far OnMessage     p50 %.3f  p99 %.3f  max %.3f  lost %d\n",
      Percentile(shared.latenciesMs, 0.5), Percentile(shared.latenciesMs, 0.99),
      shared.latenciesMs.back(), shared.lost);
  std::printf(
      "  plain2   the same, one stack per peer          p50 %.3f  p99 %.3f  max %.3f  lost %d\n",
      Percentile(separate.latenciesMs, 0.5), Percentile(separate.latenciesMs, 0.99),
      separate.latenciesMs.back(), separate.lost);
  std::printf("throughput, %d MiB in 64 KiB messages (MiB/s):\n", settings.megabytes);
  std::printf("  engines  sendData -> far data callback, intact  %.1f\n", rate);
  std::printf("  plain    one stack, at most 4 MiB buffered      %.1f\n", shared.mibPerSecond);
  std::printf("  plain2   one stack per peer (two net threads)   %.1f\n",
              separate.mibPerSecond);
  // All measured in this run, so a loaded machine slows them alike.
  std::printf("  ratio    engines / plain                        %.2f\n",
              shared.mibPerSecond > 0 ? rate / shared.mibPerSecond : 0.0);
  std::printf("  ratio2   engines / plain2                       %.2f\n",
              separate.mibPerSecond > 0 ? rate / separate.mibPerSecond : 0.0);
  return 0;
}
