// orvan-signal: the signaling server. See README.md and --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "admin_server.h"
#include "hangup_logger.h"
#include "input_file.h"
#include "server_options.h"
#include "signal_hub.h"
#include "tool_log.h"
#include "ws_listener.h"

namespace {

using orvan::internal::ServerOptions;

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// Many connections need many descriptors: go up to the hard limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Stops the loop once every closing handshake is done, or at `deadline`.
void StopWhenClosed(asio::io_context& io, asio::steady_timer& timer, const orvan::internal::SignalHub& hub,
                    std::chrono::steady_clock::time_point deadline) {
  if (hub.connectionCount() == 0 || std::chrono::steady_clock::now() >= deadline) {
    io.stop();
    return;
  }
  timer.expires_after(kShutdownPoll);
  timer.async_wait([&io, &timer, &hub, deadline](std::error_code) { StopWhenClosed(io, timer, hub, deadline); });
}

void SweepEvery(asio::steady_timer& timer, orvan::internal::SignalHub& hub,
                orvan::internal::IWsListener& listener) {
  timer.expires_after(kSweepInterval);
  timer.async_wait([&timer, &hub, &listener](std::error_code ec) {
    if (ec) return;
    hub.sweep(orvan::wire::UnixMillisNow());
    listener.sweep();
    SweepEvery(timer, hub, listener);
  });
}

int Run(const orvan::internal::CommandLine& cli, const ServerOptions& options) {
  using namespace orvan::internal;
  HubConfig config;
  std::string error;
  std::string adminKey;
  if (!ReadKeyText(options.tokenKeyFile, &config.tokenKey, &error) ||
      (!options.adminKeyFile.empty() && !ReadKeyText(options.adminKeyFile, &adminKey, &error)) ||
      (!options.turnCredentialFile.empty() &&
       !ReadKeyText(options.turnCredentialFile, &config.turn.credential, &error))) {
    return cli.runtimeError(error);
  }
  config.roomLimit = options.roomLimit;
  config.meshLimit = options.meshLimit;
  config.idleTimeoutSeconds = options.idleTimeoutSeconds;
  config.verbose = options.verbose;
  config.maxDescriptorBytes = options.maxDescriptorBytes;
  config.joinTimeoutSeconds = options.joinTimeoutSeconds;
  config.turn.uris = options.turnUris;
  config.turn.username = options.turnUser;

  asio::io_context io;
  ListenerSettings settings;
  settings.maxFrameBytes = options.maxFrameBytes;
  settings.tlsCertFile = options.tlsCert;
  settings.tlsKeyFile = options.tlsKey;
  settings.sendQueueBytes = options.sendQueueBytes;
  settings.pingIntervalMs = options.pingInterval.count();
  settings.deadTimeoutMs = options.deadTimeout.count();
  settings.maxPerToken = options.maxConnectionsPerToken;
  settings.maxPerAddress = options.maxConnectionsPerAddress;
  std::unique_ptr<IWsListener> listener = CreateWsListener(io, settings, &error);
  if (!listener) return cli.runtimeError(error);
  SignalHub hub(config, listener.get());
  listener->attach(&hub);
  if (!listener->listen(options.listenAt, &error)) {
    return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  }
  std::unique_ptr<AdminServer> admin;
  if (!options.adminListen.empty()) {
    admin = std::make_unique<AdminServer>(io, hub, adminKey);
    if (!admin->listen(options.adminAt, &error)) {
      return cli.runtimeError("cannot listen on " + options.adminListen + ": " + error);
    }
  }

  asio::steady_timer sweeper(io);
  SweepEvery(sweeper, hub, *listener);
  asio::steady_timer shutdownTimer(io);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    WriteLogLine(cli.name(), "signal " + std::to_string(signal) + ", stopping");
    listener->stopAccepting();
    if (admin) admin->stop();
    sweeper.cancel();
    hub.closeAll(kCloseGoingAway, "server shutting down");
    StopWhenClosed(io, shutdownTimer, hub, std::chrono::steady_clock::now() + kShutdownGrace);
  });
  HangupLogger hangups(io, cli.name());

  std::cout << "orvan-signal: listening on " << listener->scheme() << "://" << HostForUrl(options.listenAt)
            << ':' << listener->port() << "/ws/signaling" << std::endl;
  if (admin) {
    std::cout << "orvan-signal: admin on http://" << HostForUrl(options.adminAt) << ':' << admin->port()
              << std::endl;
  }
  WriteLogLine(cli.name(), "ready (token key " + std::to_string(config.tokenKey.size()) + " bytes, " +
                               (config.turn.configured() ? "TURN configured" : "no TURN") + ")");
  io.run();
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvan::internal;
  ServerOptions options;
  const CommandLine cli = ServerCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  std::string error;
  if (!CheckServerOptions(&options, &error)) return cli.usageError(error);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  try {
    return Run(cli, options);
  } catch (const std::exception& e) {
    return cli.runtimeError(std::string("fatal: ") + e.what());
  }
}
