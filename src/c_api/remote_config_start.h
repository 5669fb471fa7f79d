// Starts the process's remote-configuration refresher (once), fetching
// through the Tarvik proxy address: the one the application set, else the
// internal configuration's. Every C interface family that a process may use
// alone (engine, push, pull, settings) starts it, so that its decoder,
// logging and telemetry switches arrive whichever family is used.
#pragma once

namespace orvan::capi {

void StartRemoteConfigRefresher();

}  // namespace orvan::capi
