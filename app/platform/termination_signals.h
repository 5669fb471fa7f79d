// Turns SIGTERM into a call on the Qt main thread (the orderly quit of the
// host), through a self-pipe watched by the event loop.
#pragma once

#include <functional>

namespace kestov {

// Installs once per process; later calls replace the handler. The handler
// runs on the main thread, never inside the signal handler.
void OnTerminationSignal(std::function<void()> handler);

}  // namespace kestov
