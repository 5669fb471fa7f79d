// orvan-signal: the signaling server. See README.md and --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>

#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "admin_server.h"
#include "server_options.h"
#include "signal_hub.h"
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

bool ToEndpoint(const std::string& text, asio::ip::tcp::endpoint* out, std::string* error) {
  std::string host;
  unsigned short port = 0;
  orvan::internal::SplitHostPort(text, &host, &port);
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    *error = "not an IP address: " + host;
    return false;
  }
  *out = asio::ip::tcp::endpoint(address, port);
  return true;
}

std::string HostForUrl(const asio::ip::tcp::endpoint& at) {
  std::string host = at.address().to_string();
  return at.address().is_v6() ? "[" + host + "]" : host;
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

int Run(const ServerOptions& options) {
  using namespace orvan::internal;
  HubConfig config;
  std::string error;
  if (!ReadKeyFile(options.tokenKeyFile, &config.tokenKey, &error)) {
    std::cerr << "orvan-signal: " << error << '\n';
    return 1;
  }
  std::string adminKey;
  if (!options.adminKeyFile.empty() && !ReadKeyFile(options.adminKeyFile, &adminKey, &error)) {
    std::cerr << "orvan-signal: " << error << '\n';
    return 1;
  }
  config.roomLimit = options.roomLimit;
  config.meshLimit = options.meshLimit;
  config.idleTimeoutSeconds = options.idleTimeoutSeconds;
  config.verbose = options.verbose;
  config.maxDescriptorBytes = options.maxDescriptorBytes;
  config.joinTimeoutSeconds = options.joinTimeoutSeconds;
  config.turn.uris = options.turnUris;
  config.turn.username = options.turnUser;
  if (!options.turnCredentialFile.empty() &&
      !ReadKeyFile(options.turnCredentialFile, &config.turn.credential, &error)) {
    std::cerr << "orvan-signal: " << error << '\n';
    return 1;
  }

  asio::ip::tcp::endpoint wsAt;
  asio::ip::tcp::endpoint adminAt;
  if (!ToEndpoint(options.listen, &wsAt, &error) ||
      (!options.adminListen.empty() && !ToEndpoint(options.adminListen, &adminAt, &error))) {
    std::cerr << "orvan-signal: " << error << '\n';
    return 2;
  }

  asio::io_context io;
  ListenerSettings settings;
  settings.maxFrameBytes = options.maxFrameBytes;
  settings.tlsCertFile = options.tlsCert;
  settings.tlsKeyFile = options.tlsKey;
  settings.sendQueueBytes = options.sendQueueBytes;
  settings.pingIntervalMs = int64_t{options.pingIntervalSeconds} * 1000;
  settings.deadTimeoutMs = int64_t{options.deadTimeoutSeconds} * 1000;
  settings.maxPerToken = options.maxConnectionsPerToken;
  settings.maxPerAddress = options.maxConnectionsPerAddress;
  std::unique_ptr<IWsListener> listener = CreateWsListener(io, settings, &error);
  if (!listener) {
    std::cerr << "orvan-signal: " << error << '\n';
    return 1;
  }
  SignalHub hub(config, listener.get());
  listener->attach(&hub);
  if (!listener->listen(wsAt, &error)) {
    std::cerr << "orvan-signal: cannot listen on " << options.listen << ": " << error << '\n';
    return 1;
  }
  std::unique_ptr<AdminServer> admin;
  if (!options.adminListen.empty()) {
    admin = std::make_unique<AdminServer>(io, hub, adminKey);
    if (!admin->listen(adminAt, &error)) {
      std::cerr << "orvan-signal: cannot listen on " << options.adminListen << ": " << error << '\n';
      return 1;
    }
  }

  asio::steady_timer sweeper(io);
  SweepEvery(sweeper, hub, *listener);
  asio::steady_timer shutdownTimer(io);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    std::cerr << "orvan-signal: signal " << signal << ", stopping\n";
    listener->stopAccepting();
    if (admin) admin->stop();
    sweeper.cancel();
    hub.closeAll(kCloseGoingAway, "server shutting down");
    StopWhenClosed(io, shutdownTimer, hub, std::chrono::steady_clock::now() + kShutdownGrace);
  });

  std::cout << "orvan-signal: listening on " << listener->scheme() << "://" << HostForUrl(wsAt)
            << ':' << listener->port() << "/ws/signaling" << std::endl;
  if (admin) {
    std::cout << "orvan-signal: admin on http://" << HostForUrl(adminAt) << ':' << admin->port()
              << std::endl;
  }
  std::cerr << "orvan-signal: ready (token key " << config.tokenKey.size() << " bytes, "
            << (config.turn.configured() ? "TURN configured" : "no TURN") << ")\n";
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string error;
  if (!orvan::internal::ParseServerOptions(argc, argv, &options, &error)) {
    std::cerr << "orvan-signal: " << error << "\n\n" << orvan::internal::kServerUsage;
    return 2;
  }
  if (options.help) {
    std::cout << orvan::internal::kServerUsage;
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "orvan-signal: fatal: " << e.what() << '\n';
    return 1;
  }
}
