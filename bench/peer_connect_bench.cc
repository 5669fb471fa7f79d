// orvan-peer-connect-bench: time from joinChannel to a connected peer
// connection. Starts orvan-signal on 127.0.0.1 and two engine host processes
// (tests/support/engine_host_process.h) and, run after run, lets both join a
// fresh ONE_TO_ONE channel at the same moment. A run lasts from the earlier
// joinChannel to the later of the two engines reporting its local connection
// connected (callee offer, answer, ICE and DTLS included); both then leave,
// which also releases each engine's WebRTC stack, so every run builds it anew.
// Prints the median, p90, minimum and maximum.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

constexpr int kDefaultRuns = 20;
constexpr int kMaxRuns = 1000;
constexpr int kConnectedState = 2;
constexpr auto kRunWait = 60s;
constexpr char kVhost[] = "bench";

const char kUsage[] =
    "usage: orvan-peer-connect-bench [--runs N] [--server PATH] [--host PATH]\n"
    "\n"
    "Measures, N times (default 20), the time from joinChannel to a connected peer\n"
    "connection between two engines in separate processes on 127.0.0.1, through a\n"
    "real signaling server, and prints the median and p90 in milliseconds.\n";

struct Settings {
  int runs = kDefaultRuns;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

using orvan::bench::Percentile;

// One run; the milliseconds it took, or a negative value when it failed.
double RunOnce(SignalServerProcess& server, EngineHostProcess& alice, EngineHostProcess& bob,
               const std::string& channel) {
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();
  const auto joinCommand = [&](const std::string& user) {
    return Json{{"cmd", "join"},
                {"id", user},
                {"channel", channel},
                {"user", user},
                {"token", server.mintToken(kVhost, channel, user)},
                {"callType", 0}};
  };
  alice.send(joinCommand("alice"));
  bob.send(joinCommand("bob"));
  const Json aliceJoin = alice.waitFor(EngineHostProcess::is("reply", {{"id", "alice"}}), kRunWait,
                                       aliceMark);
  const Json bobJoin =
      bob.waitFor(EngineHostProcess::is("reply", {{"id", "bob"}}), kRunWait, bobMark);
  const auto connected = EngineHostProcess::is("localConnectionState", {{"state", kConnectedState}});
  const Json aliceUp = alice.waitFor(connected, kRunWait, aliceMark);
  const Json bobUp = bob.waitFor(connected, kRunWait, bobMark);
  double elapsed = -1;
  if (!aliceJoin.is_null() && !bobJoin.is_null() && !aliceUp.is_null() && !bobUp.is_null()) {
    const int64_t start = std::min(aliceJoin.value("ms", int64_t{0}), bobJoin.value("ms", int64_t{0}));
    const int64_t end = std::max(aliceUp.value("ms", int64_t{0}), bobUp.value("ms", int64_t{0}));
    elapsed = static_cast<double>(end - start);
  }
  for (EngineHostProcess* host : {&alice, &bob}) {
    const size_t mark = host->eventCount();
    host->send({{"cmd", "leave"}});
    host->waitFor(EngineHostProcess::is("leave"), kRunWait, mark);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage, {{"--runs", &settings.runs, 1, kMaxRuns}},
                                         &settings.server, &settings.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  orvan::bench::EnginePair pair(settings.server, settings.host);
  if (!pair.start("orvan-peer-connect-bench", 320, 180)) return 1;
  SignalServerProcess& server = pair.server;
  EngineHostProcess& alice = pair.alice;
  EngineHostProcess& bob = pair.bob;

  std::vector<double> times;
  for (int run = 0; run < settings.runs; ++run) {
    const std::string channel = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(run);
    const double ms = RunOnce(server, alice, bob, channel);
    if (ms < 0) {
      std::fprintf(stderr, "orvan-peer-connect-bench: run %d did not connect\n%s%s\n", run + 1,
                   alice.logText().c_str(), bob.logText().c_str());
      return 1;
    }
    times.push_back(ms);
  }
  std::printf("join -> connected peer connection, %d runs on 127.0.0.1 (ms):\n", settings.runs);
  std::printf("  median %.1f  p90 %.1f  min %.1f  max %.1f\n", Percentile(times, 0.5),
              Percentile(times, 0.9), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
  return 0;
}
