// What one update check ends with.
#pragma once

#include <optional>
#include <string>

#include "update_state.h"

namespace kestov {

enum class CheckCode {
  kNoop = 0,
  kReady = 1,
  kReject = 2,
  kNetwork = 3,
  kBusy = 4,
};

struct CheckResult {
  CheckCode code = CheckCode::kNoop;
  // One human-readable line, in every case.
  std::string detail;
  // Set only for kReady.
  std::optional<VexiUpdateInfo> info;
};

// The name the logs and the command line print: "NOOP", "READY", "REJECT",
// "NETWORK" ("NOOP" for kBusy too).
const char* CheckCodeName(CheckCode code);

}  // namespace kestov
