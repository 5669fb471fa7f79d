// The scenarios of orvan-signal-load, each against a fresh server.
#pragma once

#include <string>

#include "load_report.h"
#include "scenario_run.h"

namespace orvan::bench {

// ONE_TO_ONE rooms of two: paced at `rate` msg/s in all, then saturated with
// `window` messages in flight per client. Figures under `name`.
bool RunPairsScenario(const std::string& name, int pairs, int rate, int window, double seconds,
                      const LoadEnvironment& environment, LoadReport* report, std::string* error);

// One GROUP room: a few members sending to all (what a group room's chat,
// reactions and state announcements do), then every member to one other.
bool RunBigRoomScenario(const LoadEnvironment& environment, LoadReport* report, std::string* error);

}  // namespace orvan::bench
