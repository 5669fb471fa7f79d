#include "engine_pair.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvan::bench {
namespace {

test::SignalServerOptions QuietServer() {
  test::SignalServerOptions options;
  options.verbose = false;
  return options;
}

} // namespace

bool ParseCallBenchArgs(int argc, char **argv, const char *usage,
                        std::initializer_list<IntFlag> flags,
                        std::string *server, std::string *host) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc)
      return false;
    const std::string value = argv[++i];
    if (arg == "--server") {
      *server = value;
      continue;
    }
    if (arg == "--host") {
      *host = value;
      continue;
    }
    bool known = false;
    for (const IntFlag &flag : flags) {
      if (arg != flag.name)
        continue;
      *flag.value = std::atoi(value.c_str());
      if (*flag.value < flag.min || *flag.value > flag.max)
        return false;
      known = true;
    }
    if (!known)
      return false;
  }
  return true;
}

bool ReplyOk(const nlohmann::json &reply) {
  return reply.is_object() && reply.value("ok", false);
}

EnginePair::EnginePair(const std::string &serverPath,
                       const std::string &hostPath)
    : server(serverPath, QuietServer()), alice(hostPath, "alice"),
      bob(hostPath, "bob") {}

bool EnginePair::start(const char *benchName, int cameraWidth,
                       int cameraHeight, const nlohmann::json &aliceSettings,
                       int cameraFps, const nlohmann::json &cameraExtra) {
  if (!server.started()) {
    std::fprintf(stderr, "%s: signaling server: %s\n", benchName,
                 server.startError().c_str());
    return false;
  }
  for (test::EngineHostProcess *host : {&alice, &bob}) {
    nlohmann::json settings = {
        {"signalUrl", server.url()},
        {"camera",
         {{"width", cameraWidth}, {"height", cameraHeight}, {"fps", cameraFps}}}};
    settings["camera"].update(cameraExtra);
    if (host == &alice)
      settings.update(aliceSettings);
    const nlohmann::json reply = host->init(settings);
    if (!ReplyOk(reply)) {
      std::fprintf(stderr, "%s: %s did not start: %s\n%s\n", benchName,
                   host->name().c_str(), reply.dump().c_str(),
                   host->logText().c_str());
      return false;
    }
  }
  return true;
}

} // namespace orvan::bench
