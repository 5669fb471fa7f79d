// orvan-session-memory-bench: the host's resident memory over successive
// remote sessions. Starts orvan-signal on 127.0.0.1 and two engine host
// processes (tests/support/engine_host_process.h). "alice" plays the host:
// she stays in her ONE_TO_ONE channel for the whole run. Each cycle "bob"
// joins, alice shares her screen (the pattern capturer, or an X display)
// until bob has decoded frames for a while, then alice stops sharing and bob
// leaves; once alice has dropped the peer connection and sat idle a moment,
// her RSS and her allocator's held and live bytes are read, with the share
// of a core she used while sharing. Prints one line per cycle and the growth
// per cycle over the second half of the run (the first cycles fill caches
// and pools that are kept).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_pair.h"
#include "support/engine_host_process.h"
#include "support/process_stats.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using orvan::test::EngineHostProcess;
using namespace std::chrono_literals;

constexpr int kOneToOne = 0;
constexpr auto kStepWait = 60s;
// Idle time before each reading: lets the threads a session ended finish.
constexpr auto kSettle = 2s;
constexpr char kVhost[] = "bench";

const char kUsage[] =
    "usage: orvan-session-memory-bench [--cycles N] [--share-ms MS] [--width W] [--height H]\n"
    "                                  [--x11 1]\n"
    "                                  [--server PATH] [--host PATH]\n"
    "\n"
    "Runs N remote sessions (default 12) against one host engine that stays in its\n"
    "channel: the peer joins, the host shares a WxH screen (default 1920x1080) for\n"
    "MS milliseconds of decoded video (default 3000), stops, and the peer leaves.\n"
    "Prints the host's idle RSS after each session and the growth per session over\n"
    "the second half of the run. The screen is the pattern capturer's, or with\n"
    "--x11 1 the X display named by DISPLAY.\n";

struct Settings {
  int cycles = 12;
  int shareMs = 3000;
  int width = 1920;
  int height = 1080;
  int x11 = 0;
  std::string server = ORVAN_SIGNAL_SERVER;
  std::string host = ORVAN_ENGINE_HOST;
};

bool Step(bool ok, const char* what, EngineHostProcess& host) {
  if (!ok) std::fprintf(stderr, "session-memory: %s failed\n%s\n", what, host.logText().c_str());
  return ok;
}

Json Join(orvan::test::SignalServerProcess& server, EngineHostProcess& host,
          const std::string& channel, const std::string& user) {
  return host.request({{"cmd", "join"},
                       {"channel", channel},
                       {"user", user},
                       {"token", server.mintToken(kVhost, channel, user)},
                       {"callType", kOneToOne}});
}

int64_t FramesDecoded(EngineHostProcess& viewer, const std::string& from) {
  const Json reply = viewer.request({{"cmd", "stats"}, {"peer", from}});
  return reply.value("stats", Json::object()).value("framesDecoded", int64_t{0});
}

// One session; false when a step did not happen in time.
bool RunSession(orvan::bench::EnginePair& pair, const std::string& channel, const Settings& s,
                double* shareCpuShare) {
  EngineHostProcess& alice = pair.alice;
  EngineHostProcess& bob = pair.bob;
  const size_t aliceMark = alice.eventCount();
  const size_t bobMark = bob.eventCount();
  if (!Step(Join(pair.server, bob, channel, "bob").value("ok", false), "bob's join", bob)) return false;
  const auto connected = [](const std::string& peer) {
    return EngineHostProcess::is("peerState", {{"peer", peer}, {"state", "connected"}});
  };
  if (!Step(!alice.waitFor(connected("bob"), kStepWait, aliceMark).is_null(), "alice connected", alice) ||
      !Step(!bob.waitFor(connected("alice"), kStepWait, bobMark).is_null(), "bob connected", bob)) {
    return false;
  }
  const Json share = alice.request(
      {{"cmd", "screenShare"}, {"width", s.width}, {"height", s.height}, {"fps", 30}});
  if (!Step(share.value("result", -1) == 0, "screen share", alice)) return false;
  const int64_t before = FramesDecoded(bob, "alice");
  const bool decoding =
      orvan::test::WaitUntil([&] { return FramesDecoded(bob, "alice") > before; }, kStepWait);
  if (!Step(decoding, "bob decoding the screen", bob)) return false;
  const double cpuBefore = orvan::test::CpuSeconds(alice.pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(s.shareMs));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
  *shareCpuShare = (orvan::test::CpuSeconds(alice.pid()) - cpuBefore) / wall.count();
  if (!Step(alice.request({{"cmd", "stopScreenShare"}}).value("result", -1) == 0, "stop share", alice)) {
    return false;
  }
  if (!Step(bob.request({{"cmd", "leave"}}).value("ok", false), "bob's leave", bob)) return false;
  if (!Step(!alice.waitFor(EngineHostProcess::is("peerGone", {{"peer", "bob"}}), kStepWait, aliceMark)
                 .is_null(),
            "alice dropping the peer", alice)) {
    return false;
  }
  alice.request({{"cmd", "sync"}});
  std::this_thread::sleep_for(kSettle);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!orvan::bench::ParseCallBenchArgs(argc, argv, kUsage,
                                        {{"--cycles", &s.cycles, 2, 1000},
                                         {"--share-ms", &s.shareMs, 0, 600000},
                                         {"--width", &s.width, 64, 3840},
                                         {"--height", &s.height, 64, 2160},
                                         {"--x11", &s.x11, 0, 1}},
                                        &s.server, &s.host)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  orvan::bench::EnginePair pair(s.server, s.host);
  const Json desktop = {{"desktop", s.x11 != 0 ? "platform" : "pattern"}};
  if (!pair.start("session-memory", 160, 96, desktop)) return 1;
  const std::string channel = "memory-" + std::to_string(::getpid());
  // The host sends its screen, not a camera.
  pair.alice.request({{"cmd", "cameraEnabled"}, {"enabled", false}});
  if (!Join(pair.server, pair.alice, channel, "alice").value("ok", false) ||
      pair.alice.waitFor(EngineHostProcess::is("joinSuccess"), kStepWait).is_null()) {
    std::fprintf(stderr, "session-memory: alice did not join\n%s\n", pair.alice.logText().c_str());
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const size_t startKiB = orvan::test::ResidentKiB(pair.alice.pid());
  std::printf("host idle RSS before the first session: %.1f MiB\n", startKiB / 1024.0);
  std::vector<size_t> rss;
  for (int cycle = 1; cycle <= s.cycles; ++cycle) {
    double cpu = 0;
    if (!RunSession(pair, channel, s, &cpu)) return 1;
    rss.push_back(orvan::test::ResidentKiB(pair.alice.pid()));
    const Json heap = pair.alice.request({{"cmd", "heap"}});
    std::printf(
        "session %3d: host idle RSS %.1f MiB, allocator holds %.1f MiB (%.1f MiB live); "
        "%.0f%% of a core while sharing\n",
        cycle, rss.back() / 1024.0, heap.value("heldBytes", 0.0) / 1048576.0,
        heap.value("liveBytes", 0.0) / 1048576.0, cpu * 100);
    std::fflush(stdout);
  }
  const size_t half = rss.size() / 2;
  const double perSession =
      (static_cast<double>(rss.back()) - static_cast<double>(rss[half - 1])) /
      static_cast<double>(rss.size() - half) / 1024.0;
  std::printf("growth per session over sessions %zu..%zu: %.2f MiB\n", half, rss.size(), perSession);
  return 0;
}
