// orvan-devserver: the development server of the HTTP services the SDK talks
// to. See README.md and --help.
#include <signal.h>

#include <iostream>

#include <asio/signal_set.hpp>

#include "dev_server.h"
#include "devserver_options.h"
#include "http_server.h"

namespace {

using namespace orvan::internal;

int Run(const DevServerOptions& options) {
  std::string error;
  std::vector<NodeIpAnswer> answers;
  for (const std::string& spec : options.nodeIpAnswers) {
    NodeIpAnswer answer;
    if (!ParseNodeIpAnswerSpec(spec, &answer, &error)) {
      std::cerr << "orvan-devserver: " << error << '\n';
      return 2;
    }
    answers.push_back(std::move(answer));
  }
  asio::ip::tcp::endpoint at;
  if (!ParseEndpoint(options.listen, &at, &error)) {
    std::cerr << "orvan-devserver: --listen: " << error << '\n';
    return 2;
  }

  asio::io_context io;
  DevServer services(options, std::move(answers));
  HttpServerSettings settings;
  settings.logName = "orvan-devserver";
  settings.tlsCertFile = options.tlsCert;
  settings.tlsKeyFile = options.tlsKey;
  settings.maxConnections = options.maxConnections;
  settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  settings.requestTimeout = std::chrono::milliseconds(options.requestTimeoutMs);
  settings.writeTimeout = std::chrono::milliseconds(options.writeTimeoutMs);
  settings.headerCheck = [&services](const HttpRequest& request) { return services.checkHead(request); };
  HttpServer server(io, settings, [&services](const HttpRequest& request) { return services.handle(request); });
  if (!server.listen(at, &error)) {
    std::cerr << "orvan-devserver: cannot listen on " << options.listen << ": " << error << '\n';
    return 1;
  }
  if (!at.address().is_loopback()) {
    std::cerr << "orvan-devserver: listening beyond loopback; /_dev/ still answers loopback clients only\n";
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    std::cerr << "orvan-devserver: signal " << signal << ", stopping\n";
    io.stop();
  });
  std::cout << "orvan-devserver: listening on " << server.scheme() << "://" << HostForUrl(at) << ':'
            << server.port() << std::endl;
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DevServerOptions options;
  std::string error;
  if (!ParseDevServerOptions(argc, argv, &options, &error)) {
    std::cerr << "orvan-devserver: " << error << "\n\n" << kDevServerUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kDevServerUsage;
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "orvan-devserver: fatal: " << e.what() << '\n';
    return 1;
  }
}
