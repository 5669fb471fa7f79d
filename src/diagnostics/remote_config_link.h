// Connects the crash reporter (and the log collector) to the remote
// configuration: the crash-report switch, the current incident for the
// configuration request, and the refresher's crash burst.
#pragma once

namespace orvan::diagnostics {

// Once per process; later calls do nothing.
void ConnectToRemoteConfig();

}  // namespace orvan::diagnostics
