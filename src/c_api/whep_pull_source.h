// The WHEP player as a source of the pull player: an IPuller over WhepPuller.
// The playback code cannot see the WHEP player (it sits above it), so this
// layer installs the factory the pull player asks for protocol RTC.
#pragma once

#include <memory>

#include "streaming/playback/puller_interface.h"

namespace orvan::capi {

// A new WHEP-backed puller.
std::unique_ptr<internal::IPuller> CreateWhepPullSource();

// Installs CreateWhepPullSource as the pull player's WHEP factory (idempotent,
// any thread). Called when the C API creates a pull session.
void InstallWhepPullSource();

}  // namespace orvan::capi
