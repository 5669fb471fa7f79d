// One update check: fetches the signed manifest, checks it against this
// installation and, when this installation should update, fetches and
// verifies the package (package_phase.h).
#pragma once

#include "check_result.h"
#include "update_config.h"

namespace kestov {

// "KestovVexi/VERSION (linux; x86_64)".
std::string UpdateUserAgent(const std::string& currentVersion);

// Blocks for the network requests and the download. Checks of processes that
// share config.stateDir are serialised by its lock: a second one answers
// kBusy at once. Never throws.
CheckResult RunCheck(const VexiUpdateConfig& config);

}  // namespace kestov
