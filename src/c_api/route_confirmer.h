// The routing service of third-party rtmp(s) addresses, for the pull player:
// the playback code cannot see the Tarvik proxy (it sits beside it), so this
// layer, which owns the proxy's address, installs the confirmer.
#pragma once

#include <memory>

#include "streaming/playback/pull_source.h"

namespace orvan::capi {

// Asks the process's Tarvik proxy with the process's SDK identity.
std::shared_ptr<streaming::IRouteConfirmer> CreateTarvikRouteConfirmer();

// Installs CreateTarvikRouteConfirmer's confirmer (idempotent, any thread).
// Called when the C API creates a pull session and when the proxy address is set.
void InstallTarvikRouteConfirmer();

}  // namespace orvan::capi
