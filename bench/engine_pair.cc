#include "engine_pair.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace orvan::bench {
namespace {

test::SignalServerOptions QuietServer() {
  test::SignalServerOptions options;
  options.verbose = false;
  return options;
}

}  // namespace

EnginePair::EnginePair(const std::string& serverPath, const std::string& hostPath)
    : server(serverPath, QuietServer()), alice(hostPath, "alice"), bob(hostPath, "bob") {}

bool EnginePair::start(const char* benchName, int cameraWidth, int cameraHeight) {
  if (!server.started()) {
    std::fprintf(stderr, "%s: signaling server: %s\n", benchName, server.startError().c_str());
    return false;
  }
  for (test::EngineHostProcess* host : {&alice, &bob}) {
    const nlohmann::json reply =
        host->init({{"signalUrl", server.url()},
                    {"camera", {{"width", cameraWidth}, {"height", cameraHeight}, {"fps", 15}}}});
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "%s: %s did not start: %s\n%s\n", benchName, host->name().c_str(),
                   reply.dump().c_str(), host->logText().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace orvan::bench
