// The setup the call benchmarks share: orvan-signal on 127.0.0.1 and two
// engine hosts, "alice" and "bob", each initialised with a synthetic camera.
#pragma once

#include <string>

#include "support/engine_host_process.h"
#include "support/signal_server_process.h"

namespace orvan::bench {

struct EnginePair {
  // Starts the server (quiet) and the two host processes.
  EnginePair(const std::string& serverPath, const std::string& hostPath);

  // Initialises both engines against the server with a camera of the given
  // size at 15 fps; on failure says why on stderr, prefixed with `benchName`.
  bool start(const char* benchName, int cameraWidth, int cameraHeight);

  test::SignalServerProcess server;
  test::EngineHostProcess alice;
  test::EngineHostProcess bob;
};

}  // namespace orvan::bench
