// orvan-stats-cost-bench: CPU time of the engine's statistics path per call.
// Starts orvan-signal on 127.0.0.1 and two engine host processes
// (tests/support/engine_host_process.h) in a ONE_TO_ONE call with camera
// video and audio flowing, then has one host time, in rounds, a run of
// statistics reports: libwebrtc's GetStats alone (the reference) and the
// engine's whole road (GetStats, condensing into the call records, the
// snapshot). Reports are 60 ms apart (libwebrtc serves a cached report within
// 50 ms, which the engine's polling never sees); the CPU is counted on the
// WebRTC threads against the same threads over the same time without
// requests. Also times one call-monitor pass. Prints the CPU time per call per
// second at the engine's polling rates: one report a second, four with audio
// volume indication on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_percentile.h"
#include "engine_pair.h"
#include "support/engine_host_process.h"
#include "support/signal_server_process.h"

namespace {

using Json = nlohmann::json;
using orvan::test::EngineHostProcess;
using orvan::test::SignalServerProcess;
using namespace std::chrono_literals;

constexpr char kVhost[] = "bench";
constexpr auto kWait = 60s;
constexpr auto kCostWait = 600s;
constexpr int kMaxRequests = 100000;
// Reports a second: volume indication off, and on at its fastest (250 ms
// between refreshes).
constexpr double kRatePlain = 1.0;
constexpr double kRateVolume = 4.0;

const char kUsage[] =
    "usage: orvan-stats-cost-bench [--requests N] [--rounds R] [--server PATH] [--host PATH]\n"
    "\n"
    "Measures the CPU time of the engine's statistics path (GetStats, condensing,\n"
    "snapshot; plus one call-monitor pass) in a live ONE_TO_ONE call between two\n"
    "engines on 127.0.0.1, against libwebrtc's bare GetStats in the same run, with N\n"
    "reports (default 100) per round and R rounds (default 3). Prints the CPU time\n"
    "per call per second at one and at four reports a second.\n";

struct Settings {
  int requests = 100;
  int rounds = 3;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

double Median(const Json& values) {
  std::vector<double> v;
  for (const Json& x : values) v.push_back(x.get<double>());
  return orvan::bench::Percentile(std::move(v), 0.5);
}

bool Join(SignalServerProcess& server, EngineHostProcess& host, const std::string& channel,
          const std::string& user) {
  const Json reply = host.request({{"cmd", "join"},
                                   {"channel", channel},
                                   {"user", user},
                                   {"token", server.mintToken(kVhost, channel, user)},
                                   {"callType", 0}});
  return reply.value("ok", false);
}

// The engine reports video from `peer` at a rate.
bool MediaFlows(EngineHostProcess& host, const std::string& peer) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json reply = host.request({{"cmd", "engineStats"}, {"peer", peer}});
    if (reply.value("remote", Json::object()).value("videoBitrateKbps", 0) > 0) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage, {{"--requests", &settings.requests, 1, kMaxRequests}, {"--rounds", &settings.rounds, 1, 100}},
                                         &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  orvan::bench::EnginePair pair(settings.server, settings.host);
  if (!pair.start("orvan-stats-cost-bench", 640, 360)) return 1;
  SignalServerProcess& server = pair.server;
  EngineHostProcess& alice = pair.alice;
  EngineHostProcess& bob = pair.bob;
  const std::string channel = "stats-bench-" + std::to_string(::getpid());
  if (!Join(server, alice, channel, "alice") ||
      alice.waitFor(EngineHostProcess::is("joinSuccess"), kWait).is_null() ||
      !Join(server, bob, channel, "bob") || !MediaFlows(alice, "bob")) {
    std::fprintf(stderr, "orvan-stats-cost-bench: the call did not carry media\n%s%s\n",
                 alice.logText().c_str(), bob.logText().c_str());
    return 1;
  }

  const Json cost = alice.request({{"cmd", "statsCost"},
                                   {"peer", "bob"},
                                   {"requests", settings.requests},
                                   {"rounds", settings.rounds}},
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kCostWait));
  if (!cost.value("ok", false)) {
    std::fprintf(stderr, "orvan-stats-cost-bench: measuring failed: %s\n", cost.dump().c_str());
    return 1;
  }
  const double bare = Median(cost["bareUs"]);
  const double road = Median(cost["engineUs"]);
  const double tick = cost.value("monitorTickUs", 0.0);
  const double condense = cost.value("condenseUs", 0.0);
  std::printf("statistics path, ONE_TO_ONE call with 640x360@15 video and audio, %d reports "
              "60 ms apart x %d rounds (median):\n",
              settings.requests, settings.rounds);
  std::printf("  bare libwebrtc GetStats           %8.1f us CPU per report (reference)\n", bare);
  std::printf("  engine's share: condense+snapshot %8.1f us CPU per report (signaling thread)\n",
              condense);
  std::printf("  engine's share: call-monitor pass %8.1f us CPU per pass (engine_ctrl)\n", tick);
  std::printf("  engine road as measured           %8.1f us CPU per report (noisier check)\n",
              road);
  // The engine pays libwebrtc's GetStats plus its own share; its own share is
  // timed on its thread, far more precisely than the WebRTC threads' totals.
  for (const double rate : {kRatePlain, kRateVolume}) {
    const double engine = (bare + condense) * rate + tick;
    const double reference = bare * rate;
    std::printf("  at %.0f report(s)/s: engine %.3f ms CPU per call per second (%.3f %% of a core),"
                " bare GetStats %.3f ms, ratio %.3f\n",
                rate, engine / 1000.0, engine / 10000.0, reference / 1000.0,
                reference > 0 ? engine / reference : 0.0);
  }
  return 0;
}
