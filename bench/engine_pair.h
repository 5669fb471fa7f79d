// The setup the call benchmarks share: orvan-signal on 127.0.0.1 and two
// engine hosts, "alice" and "bob", each initialised with a synthetic camera.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_host_process.h"
#include "support/signal_server_process.h"

namespace orvan::bench {

// A whole-number flag of a call benchmark and its accepted range.
struct IntFlag {
  const char *name; // with its dashes, e.g. "--runs"
  int *value;
  int min;
  int max;
};

// Reads `--flag value` pairs: `flags`, --server and --host. --help prints
// `usage` and exits 0; false on anything else or a value out of range.
bool ParseCallBenchArgs(int argc, char **argv, const char *usage,
                        std::initializer_list<IntFlag> flags,
                        std::string *server, std::string *host);

// A host's reply said ok; false too when none came (a null reply).
bool ReplyOk(const nlohmann::json &reply);

struct EnginePair {
  // Starts the server (quiet) and the two host processes.
  EnginePair(const std::string &serverPath, const std::string &hostPath);

  // Initialises both engines against the server with a camera of the given
  // size and frame rate (and the host's other camera settings in
  // `cameraExtra`, such as noise), and alice with `aliceSettings` besides; on
  // failure says why on stderr, prefixed with `benchName`.
  bool start(const char *benchName, int cameraWidth, int cameraHeight,
             const nlohmann::json &aliceSettings = nlohmann::json::object(),
             int cameraFps = 15,
             const nlohmann::json &cameraExtra = nlohmann::json::object());

  test::SignalServerProcess server;
  test::EngineHostProcess alice;
  test::EngineHostProcess bob;
};

} // namespace orvan::bench
