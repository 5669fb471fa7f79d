#include "load_scenarios.h"

namespace orvan::bench {
namespace {

constexpr int kOneToOne = 0;
constexpr int kGroup = 1;

std::string User(int index) { return "user-" + std::to_string(index); }

}  // namespace

bool RunPairsScenario(const std::string& name, int pairs, int rate, int window, double seconds,
                      const LoadEnvironment& environment, LoadReport* report, std::string* error) {
  ScenarioRun run(name, environment, report);
  test::SignalServerOptions options;
  options.verbose = false;
  options.idleTimeoutSeconds = 0;
  if (!run.startServer(options)) {
    *error = name + ": " + run.error();
    return false;
  }
  for (int pair = 0; pair < pairs; ++pair) {
    std::string room = "room-" + std::to_string(pair);
    for (int side = 0; side < 2; ++side) {
      // Both members of a room on one thread: an echo never crosses threads.
      LoadClient& client = run.addClient(static_cast<size_t>(pair), room, User(2 * pair + side), kOneToOne);
      client.direct.emplace(ScenarioRun::kVhost, client.user, User(2 * pair + 1 - side), kOneToOne);
    }
  }
  report->figure(name + ".rooms", pairs, "");
  bool ok = run.setUp(/*waitReady=*/true, /*peers=*/0) &&
            run.runPhase("paced", PhasePlan::Kind::kPacedDirect, rate, 0, seconds / 2, 1) &&
            run.runPhase("saturated", PhasePlan::Kind::kSaturated, 0, window, seconds / 2, 1);
  if (!ok) *error = name + ": " + run.error();
  if (ok) run.reportFinalMemory();
  return ok;
}

bool RunBigRoomScenario(const LoadEnvironment& environment, LoadReport* report, std::string* error) {
  const LoadSettings& settings = environment.settings;
  const std::string name = "big_room";
  ScenarioRun run(name, environment, report);
  test::SignalServerOptions options;
  options.verbose = false;
  options.idleTimeoutSeconds = 0;
  options.roomLimit = settings.groupMembers;
  if (!run.startServer(options)) {
    *error = name + ": " + run.error();
    return false;
  }
  int members = settings.groupMembers;
  int senders = std::min(settings.groupSenders, members);
  for (int i = 0; i < members; ++i) {
    LoadClient& client = run.addClient(static_cast<size_t>(i), "big-room", User(i), kGroup);
    client.direct.emplace(ScenarioRun::kVhost, client.user, User((i + 1) % members), kGroup);
    // The first members send: members go to the threads in turn, so the senders do too.
    client.sender = i < senders;
    if (client.sender) client.broadcast.emplace(ScenarioRun::kVhost, client.user, "", kGroup);
  }
  report->figure(name + ".senders_to_all", senders, "");
  bool ok = run.setUp(/*waitReady=*/false, /*peers=*/members - 1) &&
            run.runPhase("to_all", PhasePlan::Kind::kPacedBroadcast, settings.groupBroadcastRate, 0,
                         settings.seconds / 2, members - 1) &&
            run.runPhase("to_one", PhasePlan::Kind::kPacedDirect, settings.groupDirectRate, 0, settings.seconds / 2, 1);
  if (!ok) *error = name + ": " + run.error();
  if (ok) run.reportFinalMemory();
  return ok;
}

}  // namespace orvan::bench
