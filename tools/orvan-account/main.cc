// orvan-account: the account server of KestovVexi (JSON API and live
// channel). See README.md and --help.
#include <signal.h>

#include <iostream>
#include <optional>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "account_api.h"
#include "account_front.h"
#include "account_options.h"
#include "account_secrets.h"
#include "account_store.h"
#include "code_file.h"
#include "descriptor_limit.h"
#include "hangup_logger.h"
#include "http_server.h"
#include "input_file.h"
#include "listen_address.h"
#include "live_hub.h"
#include "password_hasher.h"
#include "tool_log.h"

namespace {

using namespace orvan::internal;

constexpr std::chrono::milliseconds kSweepEvery{250};
constexpr int kSweepsPerHousekeeping = 240;  // about a minute
// Argon2id with interactive costs takes 64 MiB a check: two at a time, and a
// short queue beyond which sign-ins are answered "vexi_busy".
constexpr size_t kHashThreads = 2;
constexpr size_t kMaxWaitingHashes = 32;
// Descriptors kept out of the connection count: the listener, the database
// and its journal, the event loop, timers, signals and the log.
constexpr uint64_t kReservedDescriptors = 64;

int64_t WholeSeconds(std::chrono::milliseconds duration) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Development mail: a log line and, when asked, a line in the code file.
void DeliverCode(const std::string& codeFile, const std::string& email, const std::string& purpose,
                 const std::string& code) {
  WriteLogLine("orvan-account", "verification code for " + email + " (" + purpose + "): " + code);
  std::string error;
  if (!codeFile.empty() && !AppendToPrivateFile(codeFile, email + ' ' + purpose + ' ' + code, &error)) {
    WriteLogLine("orvan-account", "code file not written: " + error);
  }
}

int Run(const CommandLine& cli, const AccountOptions& options) {
  std::string error;
  asio::ip::tcp::endpoint at;
  if (!ResolveListenAddress(options.listen, &at, &error)) return cli.usageError("--listen: " + error);
  if (!AccountSecretsInit()) return cli.runtimeError("libsodium cannot start");
  std::string tokenKey;
  if (!options.tokenKeyFile.empty() && !ReadKeyText(options.tokenKeyFile, &tokenKey, &error)) {
    return cli.runtimeError(error);
  }
  // A code file someone else could read is refused now rather than at the first code.
  if (!options.codeFile.empty() && !CheckPrivateFile(options.codeFile, &error)) {
    return cli.runtimeError("--code-file " + error);
  }
  std::unique_ptr<AccountStore> store = AccountStore::Open(options.databaseFile, &error);
  if (!store) return cli.runtimeError(error);

  auto log = [name = cli.name()](const std::string& line) { WriteLogLine(name, line); };
  // Past the descriptors the process may open, accepting would stall and
  // leave every newcomer waiting in the backlog; at the cap a surplus
  // connection is closed at once instead.
  size_t maxConnections = options.maxConnections;
  const uint64_t descriptors = RaiseDescriptorLimit();
  if (descriptors != 0 && maxConnections + kReservedDescriptors > descriptors) {
    maxConnections = static_cast<size_t>(descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                                 : kReservedDescriptors);
    log("open-file limit " + std::to_string(descriptors) + ": at most " + std::to_string(maxConnections) +
        " connections instead of " + std::to_string(options.maxConnections) + " (raise the hard limit, ulimit -Hn)");
  }
  asio::io_context io;
  AccountFrontSettings frontSettings;
  frontSettings.tlsCertFile = options.tlsCertFile;
  frontSettings.tlsKeyFile = options.tlsKeyFile;
  frontSettings.maxBodyBytes = options.maxBodyBytes;
  frontSettings.maxFrameBytes = options.maxFrameBytes;
  frontSettings.maxConnections = maxConnections;
  frontSettings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  frontSettings.maxLivePerAccount = options.maxLivePerAccount;
  frontSettings.requestTimeout = options.requestTimeout;
  frontSettings.idleTimeout = options.idleTimeout;
  frontSettings.logRequests = !options.quiet;
  frontSettings.log = log;
  std::unique_ptr<IAccountFront> front = CreateAccountFront(io, frontSettings, &error);
  if (!front) return cli.runtimeError(error);

  LiveHubSettings hubSettings;
  hubSettings.helloTimeout = options.requestTimeout;
  LiveHub hub(*store, *front, hubSettings, log);

  AccountApiSettings apiSettings;
  apiSettings.vhost = options.vhost;
  apiSettings.signalTokenKey = tokenKey;
  apiSettings.signalTokenTtl = WholeSeconds(options.signalTokenTtl);
  apiSettings.accessTtl = WholeSeconds(options.accessTtl);
  apiSettings.refreshTtl = WholeSeconds(options.refreshTtl);
  apiSettings.codeTtl = WholeSeconds(options.codeTtl);
  apiSettings.ticketTtl = WholeSeconds(options.ticketTtl);
  apiSettings.codeInterval = options.codeInterval;
  apiSettings.loginFailures = options.loginFailures;
  apiSettings.loginFailuresPerAddress = options.loginFailuresPerAddress;
  apiSettings.loginLockWindow = options.loginLockWindow;
  apiSettings.openRequestsPerMinute = options.openRequestsPerMinute;
  apiSettings.deliverCode = [codeFile = options.codeFile](const std::string& email, const std::string& purpose,
                                                          const std::string& code) {
    DeliverCode(codeFile, email, purpose, code);
  };
  PasswordHasher hasher(io, kHashThreads, kMaxWaitingHashes);
  AccountApi api(*store, hub, hasher, apiSettings, log);
  front->attach(&api, &hub);
  if (!front->listen(at, &error)) return cli.runtimeError("cannot listen on " + options.listen + ": " + error);
  if (!at.address().is_loopback() && options.tlsCertFile.empty()) {
    log("listening beyond loopback without TLS: passwords and tokens cross the network in the clear");
  }
  if (tokenKey.empty()) log("no --token-key-file: signaling tokens are refused (503)");

  asio::steady_timer sweeper(io);
  int sweeps = 0;
  std::function<void()> sweep = [&] {
    sweeper.expires_after(kSweepEvery);
    sweeper.async_wait([&](std::error_code ec) {
      if (ec) return;
      try {
        front->sweep();
        hub.tick(LiveHub::Clock::now());
        if (++sweeps % kSweepsPerHousekeeping == 0) api.housekeeping();
      } catch (const std::exception& e) {
        log(std::string("error in housekeeping: ") + e.what());
      }
      sweep();
    });
  };
  sweep();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (ec) return;
    log("signal " + std::to_string(signal) + ", stopping");
    io.stop();
  });
  HangupLogger hangups(io, cli.name());
  std::cout << "orvan-account: listening on " << front->scheme() << "://" << HostForUrl(at) << ':' << front->port()
            << std::endl;
  io.run();
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  AccountOptions options;
  const CommandLine cli = AccountCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return cli.usageError("--tls-cert and --tls-key go together");
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(cli, options);
  } catch (const std::exception& e) {
    return cli.runtimeError(std::string("fatal: ") + e.what());
  }
}
