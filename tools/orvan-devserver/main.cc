// orvan-devserver: the development server of the HTTP services the SDK talks
// to. See README.md and --help.
#include <signal.h>

#include <iostream>
#include <optional>

#include <asio/signal_set.hpp>

#include "dev_server.h"
#include "devserver_options.h"
#include "hangup_logger.h"
#include "http_server.h"
#include "listen_address.h"
#include "tool_log.h"

namespace {

using namespace orvan::internal;

int Run(const CommandLine& cli, const DevServerOptions& options) {
  std::string error;
  std::vector<NodeIpAnswer> answers;
  for (const std::string& spec : options.nodeIpAnswers) {
    NodeIpAnswer answer;
    if (!ParseNodeIpAnswerSpec(spec, &answer, &error)) return cli.usageError("--node-ip-answer: " + error);
    answers.push_back(std::move(answer));
  }
  std::string publishKey;
  if (!options.publishKeyFile.empty() && !ReadSigningKeyFile(options.publishKeyFile, &publishKey, &error)) {
    return cli.usageError("--publish-key-file: " + error);
  }
  TelemetryOptions telemetry;
  telemetry.dbPath = options.qoeDb.empty() ? ":memory:" : options.qoeDb;
  telemetry.channel = options.qoeChannel;
  telemetry.maxRecords = options.qoeMaxRecords;
  if (!options.qoeIngestKeyFile.empty() &&
      !ReadSigningKeyFile(options.qoeIngestKeyFile, &telemetry.ingestKey, &error)) {
    return cli.usageError("--qoe-ingest-key-file: " + error);
  }
  std::unique_ptr<TelemetryStore> store = TelemetryStore::Open(telemetry.dbPath, telemetry.maxRecords, &error);
  if (!store) return cli.runtimeError("--qoe-db: " + error);
  asio::ip::tcp::endpoint at;
  if (!ResolveListenAddress(options.listen, &at, &error)) return cli.usageError("--listen: " + error);

  asio::io_context io;
  DevServer services(options, std::move(answers), std::move(publishKey),
                     std::make_unique<TelemetryService>(telemetry, std::move(store)));
  HttpServerSettings settings = options.http;
  settings.logName = cli.name();
  settings.healthz = true;
  settings.headerCheck = [&services](const HttpRequest& request) { return services.checkHead(request); };
  settings.bodyPace = [&services](const HttpRequest& request) { return services.bodyPace(request); };
  HttpServer server(io, settings, [&services](const HttpRequest& request) { return services.handle(request); });
  if (!server.listen(at, &error)) return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  if (!at.address().is_loopback()) {
    WriteLogLine(cli.name(), "listening beyond loopback; /_dev/ still answers loopback clients only");
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    WriteLogLine(cli.name(), "signal " + std::to_string(signal) + ", stopping");
    io.stop();
  });
  HangupLogger hangups(io, cli.name());
  std::cout << "orvan-devserver: listening on " << server.scheme() << "://" << HostForUrl(at) << ':'
            << server.port() << std::endl;
  io.run();
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  DevServerOptions options;
  const CommandLine cli = DevServerCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  if (options.http.tlsCertFile.empty() != options.http.tlsKeyFile.empty()) {
    return cli.usageError("--tls-cert and --tls-key go together");
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(cli, options);
  } catch (const std::exception& e) {
    return cli.runtimeError(std::string("fatal: ") + e.what());
  }
}
