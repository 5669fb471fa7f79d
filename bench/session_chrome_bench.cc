// The control window's session costs, in separate processes on two Xvfb
// servers with a real orvan-signal (the session tests' harness):
// - the host's rejoin after orvan-signal comes back: from the server's
//   restart until the server lists the host in its room again, over several restarts, beside a
//   bare signaling client (the signaling tests' Peer) that opens a connection
//   and joins every 20 ms from the same restart until it is in (the
//   reference: the fastest any client can be back). Both in the same outage,
//   so every round has its own ratio.
// - the controller's CPU while it shows the host's 1920x1080 moving screen
//   in fitted and 1:1 display, with the statistics box shown and hidden, in
//   interleaved rounds of one session; the reference is fitted with the box
//   hidden, and each setting's ratio to it is taken round by round.
// Median and spread (IQR, range) of the per-round ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_runs.h"
#include "session/wire/session_harness.h"
#include "signaling/signal_peer.h"
#include "support/process_stats.h"
#include "support/wait_until.h"

namespace {

using kestov::test::MonotonicMs;
using kestov::test::SessionHarness;
using kestov::test::SessionHarnessOptions;
using orvan::bench::Describe;
using orvan::bench::Ratios;
using orvan::bench::RunInTurns;
using orvan::bench::SpreadOf;

constexpr int kRounds = orvan::bench::kDefaultRounds;
constexpr int kStartMs = 90000;
constexpr int kRejoinTimeoutMs = 120000;
constexpr int kOutageMs = 1000;
constexpr char kHostMember[] = "\"userId\":\"controlled\"";
constexpr int kBareRetryMs = 20;
constexpr double kSettleSeconds = 2;
constexpr double kLoadSeconds = 5;

// Milliseconds from `t0` until a bare client is in the room again.
double BareRejoinMs(const orvan::test::SignalServerProcess& server, double t0, int round) {
  while (MonotonicMs() - t0 < kRejoinTimeoutMs) {
    orvan::test::signal_peer::Peer peer(server, "bench-room", "bare" + std::to_string(round));
    if (peer.open() && peer.join(orvan::test::signal_peer::kOneToOne).value("type", "") == "JOIN_OK") {
      return MonotonicMs() - t0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kBareRetryMs));
  }
  return -1;
}

bool RunHostRejoin() {
  SessionHarness session;
  std::string error;
  if (!session.startHost(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  auto& server = session.signalServer();
  std::vector<double> host;
  std::vector<double> bare;
  for (int round = 0; round < kRounds; ++round) {
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
    const double t0 = MonotonicMs();
    if (!server.restart()) {
      std::fprintf(stderr, "orvan-signal did not restart: %s\n", server.startError().c_str());
      return false;
    }
    double bareMs = -1;
    std::thread reference([&] { bareMs = BareRejoinMs(server, t0, round); });
    double hostMs = -1;
    // In the room again, as the server sees it (the SDK reconnects and joins
    // by itself).
    if (orvan::test::WaitUntil([&] { return server.listRooms().body.find(kHostMember) != std::string::npos; },
                               std::chrono::milliseconds(kRejoinTimeoutMs))) {
      hostMs = MonotonicMs() - t0;
    }
    reference.join();
    if (hostMs < 0 || bareMs < 0) {
      std::fprintf(stderr, "round %d: no rejoin (host %.0f ms, bare %.0f ms)\n%s\n", round, hostMs, bareMs,
                   session.hostLog().c_str());
      return false;
    }
    host.push_back(hostMs);
    bare.push_back(bareMs);
    std::printf("  round %d: host %.0f ms, bare client %.0f ms\n", round + 1, hostMs, bareMs);
    std::fflush(stdout);
  }
  std::printf("Host rejoin after orvan-signal returns (%d restarts, %d ms outage):\n", kRounds, kOutageMs);
  std::printf("  host p50 %s ms\n", Describe(SpreadOf(host), 0).c_str());
  std::printf("  bare client retrying every %d ms (reference) p50 %s ms\n", kBareRetryMs,
              Describe(SpreadOf(bare), 0).c_str());
  std::printf("  ratio host / reference %s\n", Describe(SpreadOf(Ratios(host, bare))).c_str());
  return true;
}

bool RunControllerDisplayModes() {
  SessionHarnessOptions options;
  options.stillPattern = false;
  options.hostWidth = 1920;
  options.hostHeight = 1080;
  SessionHarness session(options);
  std::string error;
  if (!session.startHost(&error) || !session.startController(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (!session.waitForPairOk(kStartMs) ||
      !orvan::test::WaitUntil([&] { return session.controllerLog().find("[会话] 画面尺寸") != std::string::npos; },
                              std::chrono::milliseconds(kStartMs))) {
    std::fprintf(stderr, "the controller shows no picture\n%s\n", session.controllerLog().c_str());
    return false;
  }
  struct Setting {
    const char* label;
    bool oneToOne;
    bool statistics;
  };
  const Setting settings[] = {
      {"fitted, statistics hidden (reference)", false, false},
      {"fitted, statistics shown", false, true},
      {"1:1, statistics hidden", true, false},
      {"1:1, statistics shown", true, true},
  };
  constexpr size_t kSettings = sizeof settings / sizeof settings[0];
  std::vector<double> cpu[kSettings];
  std::vector<std::function<bool(int)>> measurements;
  for (size_t i = 0; i < kSettings; ++i) {
    measurements.push_back([&, i](int) {
      session.sendCommand(std::string("chrome 1:1 ") + (settings[i].oneToOne ? "on" : "off"));
      session.sendCommand(std::string("chrome statistics ") + (settings[i].statistics ? "on" : "off"));
      std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
      const pid_t pid = session.controllerPid();
      const double cpu0 = orvan::test::CpuSeconds(pid);
      const double t0 = MonotonicMs();
      std::this_thread::sleep_for(std::chrono::duration<double>(kLoadSeconds));
      const double share = (orvan::test::CpuSeconds(pid) - cpu0) / ((MonotonicMs() - t0) / 1000.0);
      cpu[i].push_back(share * 100);
      return share > 0;
    });
  }
  if (!RunInTurns(kRounds, measurements)) return false;
  // The frame rate the controller received (the engine's statistics, as "chrome dump" logs them).
  std::string fps = "?";
  session.sendCommand("chrome dump");
  orvan::test::WaitUntil([&] {
    const std::string log = session.controllerLog();
    const size_t line = log.rfind("[工具栏] 测试 ");
    const size_t at = line == std::string::npos ? line : log.find("\"fps\":", line);
    if (at == std::string::npos) return false;
    fps = std::to_string(static_cast<int>(std::atof(log.c_str() + at + 6) + 0.5));
    return true;
  });
  std::printf("Controller showing the host's 1920x1080 moving screen (received at %s fps), %d interleaved rounds of %.0f s:\n",
              fps.c_str(), kRounds, kLoadSeconds);
  for (size_t i = 0; i < kSettings; ++i) {
    std::printf("  %-40s CPU %s %% of a core, ratio to the reference %s\n", settings[i].label,
                Describe(SpreadOf(cpu[i]), 1).c_str(), Describe(SpreadOf(Ratios(cpu[i], cpu[0]))).c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "rejoin") ok = RunHostRejoin() && ok;
  if (only.empty() || only == "display") ok = RunControllerDisplayModes() && ok;
  return ok ? 0 : 1;
}
