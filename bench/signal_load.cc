// orvan-signal-load: load on the signaling server. Starts orvan-signal on
// 127.0.0.1 pinned to its own CPUs for each scenario (see --help), drives
// thousands of WebSocket clients from an epoll generator on the other CPUs and
// prints one line per figure, then a comparison with the figures of the
// one-I/O-thread server.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "signal_load/cpu_placement.h"
#include "signal_load/load_scenarios.h"
#include "signal_load/load_settings.h"
#include "signal_load/process_stats.h"

namespace {

using orvan::bench::LoadEnvironment;
using orvan::bench::LoadReport;

constexpr size_t kMaxDefaultThreads = 4;
constexpr long long kSpareDescriptors = 256;  // the server's own files, pipes, the admin port

int Run(const LoadEnvironment& environment) {
  const orvan::bench::LoadSettings& s = environment.settings;
  bool all = s.scenario == "all";
  LoadReport report;
  std::string error;
  bool ok = true;
  if (ok && (all || s.scenario == "baseline")) {
    ok = RunPairsScenario("baseline", s.baselinePairs, s.baselineRate, s.window, s.seconds, environment, &report,
                          &error);
  }
  if (ok && (all || s.scenario == "rooms")) {
    ok = RunPairsScenario("rooms", s.pairs, s.rate, s.window, s.seconds, environment, &report, &error);
  }
  if (ok && (all || s.scenario == "big-room")) ok = RunBigRoomScenario(environment, &report, &error);
  if (!ok) {
    std::cerr << "orvan-signal-load: " << error << '\n';
    return 1;
  }
  report.printComparison();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LoadEnvironment environment;
  std::string error;
  if (!orvan::bench::ParseLoadSettings(argc, argv, &environment.settings, &error)) {
    std::cerr << "orvan-signal-load: " << error << "\n(see --help)\n";
    return 2;
  }
  const orvan::bench::LoadSettings& s = environment.settings;
  if (s.help) {
    std::cout << orvan::bench::kLoadUsage;
    return 0;
  }
  if (!orvan::bench::PlanCpuPlacement(s.serverCpus, s.loadCpus, &environment.placement, &error)) {
    std::cerr << "orvan-signal-load: " << error << "\n(see --help)\n";
    return 2;
  }
  size_t loadCpus = environment.placement.pinned ? environment.placement.load.size()
                                                 : orvan::bench::AllowedCpus().size();
  environment.threads = s.threads > 0 ? static_cast<size_t>(s.threads)
                                      : std::clamp<size_t>(loadCpus, 1, kMaxDefaultThreads);
  long long clients = std::max({2LL * s.pairs, 2LL * s.baselinePairs, static_cast<long long>(s.groupMembers)});
  // The server inherits the raised limit and lifts its own soft limit to it.
  if (!orvan::bench::RaiseDescriptorLimit(clients + kSpareDescriptors, &error)) {
    std::cerr << "orvan-signal-load: " << error << '\n';
    return 1;
  }
  if (environment.placement.pinned) {
    std::printf("placement server CPUs %s, generator CPUs %s, %zu generator threads\n",
                orvan::bench::FormatCpuList(environment.placement.server).c_str(),
                orvan::bench::FormatCpuList(environment.placement.load).c_str(), environment.threads);
  } else {
    std::printf("placement not pinned (%s), %zu generator threads\n", environment.placement.note.c_str(),
                environment.threads);
  }
  try {
    return Run(environment);
  } catch (const std::exception& e) {
    std::cerr << "orvan-signal-load: " << e.what() << '\n';
    return 1;
  }
}
