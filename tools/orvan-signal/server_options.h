// Command line of orvan-signal: its settings and the flag table bound to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "command_line.h"

namespace orvan::internal {

struct ServerOptions {
  std::string listen = "127.0.0.1:8787";
  std::string tokenKeyFile;
  std::string tlsCert;
  std::string tlsKey;
  std::string adminListen;
  std::string adminKeyFile;
  int roomLimit = 16;
  int meshLimit = 6;
  // Whole seconds: clients are told this figure.
  int idleTimeoutSeconds = 30;
  size_t maxFrameBytes = 1 << 20;
  size_t sendQueueBytes = 8 << 20;
  size_t maxDescriptorBytes = 1024;
  std::chrono::milliseconds pingInterval{20000};
  std::chrono::milliseconds deadTimeout{60000};
  int joinTimeoutSeconds = 30;
  std::string roomOwnerUser;
  // Base URL of the WHIP/WHEP media server GROUP members publish to and play
  // from; empty: no media URLs are handed out.
  std::string mediaUrl;
  // The media server's token key: GROUP members' publish and play URLs carry
  // a token for their stream signed with it.
  std::string mediaTokenKeyFile;
  int publishLimit = 0;
  int maxConnectionsPerToken = 8;
  int maxConnectionsPerAddress = 256;
  // An admin request its room's thread has not answered by then gets 503.
  std::chrono::milliseconds adminTimeout{5000};
  int ioThreads = 0;  // 0: one per CPU the process may run on, at most 4
  std::vector<std::string> turnUris;
  std::string turnUser;
  std::string turnCredentialFile;
  bool verbose = false;

  // Resolved from `listen` and `adminListen` by CheckServerOptions.
  asio::ip::tcp::endpoint listenAt;
  asio::ip::tcp::endpoint adminAt;
};

// The flag table of orvan-signal, bound to `out`'s fields.
CommandLine ServerCommandLine(ServerOptions* out);

// After parsing: false with `error` for a combination that cannot work or a
// listen address that is refused (the error names the flag).
bool CheckServerOptions(ServerOptions* options, std::string* error);

}  // namespace orvan::internal
