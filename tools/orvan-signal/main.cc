// orvan-signal: the signaling server. See README.md and --help.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "admin_server.h"
#include "connection_limits.h"
#include "descriptor_limit.h"
#include "handshake_router.h"
#include "hangup_logger.h"
#include "hub_shards.h"
#include "input_file.h"
#include "server_options.h"
#include "shard_directory.h"
#include "signal_hub.h"
#include "tool_log.h"
#include "ws_listener.h"

namespace {

using orvan::internal::ServerOptions;

constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// The default number of I/O threads: one per CPU this process may run on
// (taskset, cgroups), up to this many. Rooms are spread by a hash, so more
// threads than busy rooms buy nothing, and each thread costs its own timers.
constexpr size_t kMaxDefaultIoThreads = 4;
// The shortest join-token signing key the server takes.
constexpr size_t kMinTokenKeyBytes = 16;

// The CPUs this process may run on.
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
  std::unique_ptr<orvan::internal::ShardOutput> output;
  std::unique_ptr<orvan::internal::SignalHub> hub;
  asio::steady_timer sweeper{io};
  asio::steady_timer shutdownTimer{io};
  std::thread thread;
};

// Stops the shard's loop once every closing handshake is done, or at `deadline`.
void StopWhenClosed(IoShard& shard, std::chrono::steady_clock::time_point deadline) {
  const bool closed = shard.hub->connectionCount() == 0 && shard.listener->connectionCount() == 0;
  if (closed || std::chrono::steady_clock::now() >= deadline) {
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

int Run(const orvan::internal::CommandLine& cli, const ServerOptions& options) {
  using namespace orvan::internal;
  HubConfig config;
  std::string error;
  std::string adminKey;
  if (!ReadKeyText(options.tokenKeyFile, &config.tokenKey, &error) ||
      (!options.adminKeyFile.empty() && !ReadKeyText(options.adminKeyFile, &adminKey, &error)) ||
      (!options.turnCredentialFile.empty() &&
       !ReadKeyText(options.turnCredentialFile, &config.turn.credential, &error)) ||
      (!options.mediaTokenKeyFile.empty() && !ReadKeyText(options.mediaTokenKeyFile, &config.mediaTokenKey, &error))) {
    return cli.runtimeError(error);
  }
  // Anyone could find a short key by trying, and then sign tokens for any
  // channel and user (or, with the media key, publish onto any stream).
  for (const auto& [file, key] : {std::pair(options.tokenKeyFile, &config.tokenKey),
                                  std::pair(options.mediaTokenKeyFile, &config.mediaTokenKey)}) {
    if (file.empty() || key->size() >= kMinTokenKeyBytes) continue;
    return cli.runtimeError(file + " holds a key of " + std::to_string(key->size()) +
                            " bytes; a token key needs at least " + std::to_string(kMinTokenKeyBytes) +
                            " (e.g. head -c 32 /dev/urandom | base64)");
  }
  config.roomLimit = options.roomLimit;
  config.meshLimit = options.meshLimit;
  config.idleTimeoutSeconds = options.idleTimeoutSeconds;
  config.verbose = options.verbose;
  config.maxDescriptorBytes = options.maxDescriptorBytes;
  config.joinTimeoutSeconds = options.joinTimeoutSeconds;
  config.roomOwnerUser = options.roomOwnerUser;
  config.mediaUrl = options.mediaUrl;
  config.publishLimit = options.publishLimit;
  config.turn.uris = options.turnUris;
  config.turn.username = options.turnUser;

  config.heldRelayBytes = std::make_shared<std::atomic<size_t>>(0);

  // A TLS handshake hides the join token: wss:// connections are spread
  // over the threads as accepted, and each talks to its room's home thread.
  const bool tls = !options.tlsCert.empty();
  const size_t threads = options.ioThreads > 0 ? static_cast<size_t>(options.ioThreads)
                                               : std::min(AllowedCpus(), kMaxDefaultIoThreads);
  ListenerSettings settings;
  settings.maxFrameBytes = options.maxFrameBytes;
  settings.tlsCertFile = options.tlsCert;
  settings.tlsKeyFile = options.tlsKey;
  settings.sendQueueBytes = options.sendQueueBytes;
  settings.pingIntervalMs = options.pingInterval.count();
  settings.deadTimeoutMs = options.deadTimeout.count();
  settings.limits =
      std::make_shared<ConnectionLimits>(options.maxConnectionsPerToken, options.maxConnectionsPerAddress);
  settings.shardCount = threads;
  settings.servesOtherShardsRooms = tls;
  // The control thread accepts, routes connections to their room's shard,
  // serves the admin interface and handles signals. It outlives the shards:
  // an admin task a shard never ran still holds a timer of it.
  asio::io_context control;
  std::vector<std::unique_ptr<IoShard>> shards;
  std::vector<HubShards::Shard> hubs;
  ShardDirectory directory;
  for (size_t i = 0; i < threads; ++i) {
    auto shard = std::make_unique<IoShard>();
    settings.shardIndex = i;
    shard->listener = CreateWsListener(shard->io, settings, &error);
    if (!shard->listener) return cli.runtimeError(error);
    shard->output = std::make_unique<ShardOutput>(i, directory);
    shard->hub = std::make_unique<SignalHub>(config, shard->output.get());
    directory.io.push_back(&shard->io);
    directory.hubs.push_back(shard->hub.get());
    directory.listeners.push_back(shard->listener.get());
    hubs.push_back({&shard->io, shard->hub.get()});
    shards.push_back(std::move(shard));
  }
  for (auto& shard : shards) shard->listener->attach(&directory);
  HubShards hubShards(control, std::move(hubs), options.adminTimeout);

  HandshakeRouter router(control, threads, !tls,
                         [&shards](size_t index, asio::ip::tcp::socket::native_handle_type socket,
                                   const asio::ip::tcp& protocol) {
                           IoShard& shard = *shards[index];
                           asio::post(shard.io, [&shard, socket, protocol] { shard.listener->adopt(socket, protocol); });
                         });
  if (!router.listen(options.listenAt, &error)) {
    return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  }
  std::unique_ptr<AdminServer> admin;
  if (!options.adminListen.empty()) {
    admin = std::make_unique<AdminServer>(control, hubShards, adminKey);
    if (!admin->listen(options.adminAt, &error)) {
      return cli.runtimeError("cannot listen on " + options.adminListen + ": " + error);
    }
  }

  std::atomic<bool> failed{false};
  for (auto& shard : shards) {
    SweepEvery(*shard);
    shard->thread = std::thread([&shard = *shard, &control, &failed, &cli] {
      try {
        shard.io.run();
      } catch (const std::exception& e) {
        WriteLogLine(cli.name(), std::string("fatal: ") + e.what());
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
    WriteLogLine(cli.name(), "signal " + std::to_string(signal) + ", stopping");
    router.stop();
    if (admin) admin->stop();
    stopShards(true);
  });
  HangupLogger hangups(control, cli.name());

  std::cout << "orvan-signal: listening on " << shards.front()->listener->scheme() << "://"
            << HostForUrl(options.listenAt) << ':' << router.port() << "/ws/signaling" << std::endl;
  if (admin) {
    std::cout << "orvan-signal: admin on http://" << HostForUrl(options.adminAt) << ':' << admin->port()
              << std::endl;
  }
  WriteLogLine(cli.name(), "ready (token key " + std::to_string(config.tokenKey.size()) + " bytes, " +
                               (config.turn.configured() ? "TURN configured" : "no TURN") + ", " +
                               std::to_string(threads) + " I/O thread" + (threads == 1 ? "" : "s") + ")");
  try {
    control.run();
  } catch (...) {
    stopShards(false);
    for (auto& shard : shards) shard->thread.join();
    throw;
  }
  if (failed) stopShards(false);
  for (auto& shard : shards) shard->thread.join();
  if (failed) return kExitRuntimeError;
  WriteLogLine(cli.name(), "stopped");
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
