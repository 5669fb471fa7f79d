// orvan-signal: the signaling server. See README.md and --help.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "admin_server.h"
#include "connection_limits.h"
#include "handshake_router.h"
#include "hub_shards.h"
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

// The CPUs this process may run on (taskset, cgroups): the default number of I/O threads.
size_t AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

// One I/O thread with the rooms homed on it: its own io_context, WebSocket
// listener, hub and sweep timer. Members are destroyed in reverse order: the
// hub before the listener it sends through, the io_context last.
struct IoShard {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<orvan::internal::IWsListener> listener;
  std::unique_ptr<orvan::internal::SignalHub> hub;
  asio::steady_timer sweeper{io};
  asio::steady_timer shutdownTimer{io};
  std::thread thread;
};

// Stops the shard's loop once every closing handshake is done, or at `deadline`.
void StopWhenClosed(IoShard& shard, std::chrono::steady_clock::time_point deadline) {
  if (shard.hub->connectionCount() == 0 || std::chrono::steady_clock::now() >= deadline) {
    shard.io.stop();
    return;
  }
  shard.shutdownTimer.expires_after(kShutdownPoll);
  shard.shutdownTimer.async_wait([&shard, deadline](std::error_code) { StopWhenClosed(shard, deadline); });
}

void SweepEvery(IoShard& shard) {
  shard.sweeper.expires_after(kSweepInterval);
  shard.sweeper.async_wait([&shard](std::error_code ec) {
    if (ec) return;
    shard.hub->sweep(orvan::wire::UnixMillisNow());
    shard.listener->sweep();
    SweepEvery(shard);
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
  config.heldRelayBytes = std::make_shared<std::atomic<size_t>>(0);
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

  // A TLS handshake hides the join token, so wss:// connections cannot be
  // sent to their room's thread: they all share one.
  const bool tls = !options.tlsCert.empty();
  size_t threads = options.ioThreads > 0 ? static_cast<size_t>(options.ioThreads) : AllowedCpus();
  if (tls && threads > 1) {
    std::cerr << "orvan-signal: wss:// is served by one I/O thread\n";
    threads = 1;
  }
  ListenerSettings settings;
  settings.maxFrameBytes = options.maxFrameBytes;
  settings.tlsCertFile = options.tlsCert;
  settings.tlsKeyFile = options.tlsKey;
  settings.sendQueueBytes = options.sendQueueBytes;
  settings.pingIntervalMs = int64_t{options.pingIntervalSeconds} * 1000;
  settings.deadTimeoutMs = int64_t{options.deadTimeoutSeconds} * 1000;
  settings.limits =
      std::make_shared<ConnectionLimits>(options.maxConnectionsPerToken, options.maxConnectionsPerAddress);
  settings.shardCount = threads;
  std::vector<std::unique_ptr<IoShard>> shards;
  std::vector<HubShards::Shard> hubs;
  for (size_t i = 0; i < threads; ++i) {
    auto shard = std::make_unique<IoShard>();
    settings.shardIndex = i;
    shard->listener = CreateWsListener(shard->io, settings, &error);
    if (!shard->listener) {
      std::cerr << "orvan-signal: " << error << '\n';
      return 1;
    }
    shard->hub = std::make_unique<SignalHub>(config, shard->listener.get());
    shard->listener->attach(shard->hub.get());
    hubs.push_back({&shard->io, shard->hub.get()});
    shards.push_back(std::move(shard));
  }
  HubShards hubShards(std::move(hubs));

  // The control thread accepts, routes connections to their room's shard,
  // serves the admin interface and handles signals.
  asio::io_context control;
  HandshakeRouter router(control, threads, !tls,
                         [&shards](size_t index, asio::ip::tcp::socket::native_handle_type socket,
                                   const asio::ip::tcp& protocol) {
                           IoShard& shard = *shards[index];
                           asio::post(shard.io, [&shard, socket, protocol] { shard.listener->adopt(socket, protocol); });
                         });
  if (!router.listen(wsAt, &error)) {
    std::cerr << "orvan-signal: cannot listen on " << options.listen << ": " << error << '\n';
    return 1;
  }
  std::unique_ptr<AdminServer> admin;
  if (!options.adminListen.empty()) {
    admin = std::make_unique<AdminServer>(control, hubShards, adminKey);
    if (!admin->listen(adminAt, &error)) {
      std::cerr << "orvan-signal: cannot listen on " << options.adminListen << ": " << error << '\n';
      return 1;
    }
  }

  std::atomic<bool> failed{false};
  for (auto& shard : shards) {
    SweepEvery(*shard);
    shard->thread = std::thread([&shard = *shard, &control, &failed] {
      try {
        shard.io.run();
      } catch (const std::exception& e) {
        std::cerr << ("orvan-signal: fatal: " + std::string(e.what()) + '\n');
        failed = true;
        control.stop();
      }
    });
  }
  auto stopShards = [&shards, &control](bool closeFirst) {
    for (auto& shard : shards) {
      asio::post(shard->io, [&shard = *shard, closeFirst] {
        shard.listener->stopAccepting();
        shard.sweeper.cancel();
        if (!closeFirst) return shard.io.stop();
        shard.hub->closeAll(kCloseGoingAway, "server shutting down");
        StopWhenClosed(shard, std::chrono::steady_clock::now() + kShutdownGrace);
      });
    }
    control.stop();
  };

  asio::signal_set signals(control, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    std::cerr << ("orvan-signal: signal " + std::to_string(signal) + ", stopping\n");
    router.stop();
    if (admin) admin->stop();
    stopShards(true);
  });

  std::cout << "orvan-signal: listening on " << shards.front()->listener->scheme() << "://" << HostForUrl(wsAt)
            << ':' << router.port() << "/ws/signaling" << std::endl;
  if (admin) {
    std::cout << "orvan-signal: admin on http://" << HostForUrl(adminAt) << ':' << admin->port()
              << std::endl;
  }
  std::cerr << "orvan-signal: ready (token key " << config.tokenKey.size() << " bytes, "
            << (config.turn.configured() ? "TURN configured" : "no TURN") << ", " << threads
            << " I/O thread" << (threads == 1 ? "" : "s") << ")\n";
  try {
    control.run();
  } catch (...) {
    stopShards(false);
    for (auto& shard : shards) shard->thread.join();
    throw;
  }
  if (failed) stopShards(false);
  for (auto& shard : shards) shard->thread.join();
  if (!failed) std::cerr << "orvan-signal: stopped\n";
  return failed ? 1 : 0;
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
