// The settings of orvan-account and its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "command_line.h"

namespace orvan::internal {

struct AccountOptions {
  std::string listen = "127.0.0.1:8089";
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string databaseFile = "orvan-account.db";
  // The one tenant served; requests naming another are refused.
  std::string vhost = "orvan";
  // The signaling server's token key (orvan-signal --token-key-file); no
  // signaling tokens without it.
  std::string tokenKeyFile;
  // Development stand-in for mail: verification codes are appended here.
  std::string codeFile;
  std::chrono::milliseconds accessTtl{std::chrono::minutes(15)};
  std::chrono::milliseconds refreshTtl{std::chrono::hours(24 * 30)};
  std::chrono::milliseconds signalTokenTtl{std::chrono::hours(1)};
  std::chrono::milliseconds codeTtl{std::chrono::minutes(10)};
  std::chrono::milliseconds ticketTtl{std::chrono::minutes(10)};
  std::chrono::milliseconds codeInterval{std::chrono::minutes(1)};
  // Failed sign-ins of one e-mail from one address inside the window that
  // refuse that e-mail from that address for the window; and of any e-mail
  // from one address.
  int loginFailures = 5;
  int loginFailuresPerAddress = 50;
  std::chrono::milliseconds loginLockWindow{std::chrono::minutes(15)};
  // Requests of the unauthenticated endpoints per client address a minute.
  int openRequestsPerMinute = 60;
  size_t maxBodyBytes = 64 * 1024;
  size_t maxFrameBytes = 64 * 1024;
  size_t maxConnections = 20000;
  size_t maxConnectionsPerAddress = 256;
  size_t maxLivePerAccount = 200;
  std::chrono::milliseconds requestTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  bool quiet = false;
};

CommandLine AccountCommandLine(AccountOptions* out);

}  // namespace orvan::internal
