// Command line of orvan-signal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
  int idleTimeoutSeconds = 30;
  size_t maxFrameBytes = 1 << 20;
  size_t sendQueueBytes = 8 << 20;
  size_t maxDescriptorBytes = 1024;
  int pingIntervalSeconds = 20;
  int deadTimeoutSeconds = 60;
  int joinTimeoutSeconds = 30;
  int maxConnectionsPerToken = 8;
  int maxConnectionsPerAddress = 256;
  int ioThreads = 0;  // 0: one per CPU the process may run on
  std::vector<std::string> turnUris;
  std::string turnUser;
  std::string turnCredentialFile;
  bool verbose = false;
  bool help = false;
};

// False with `error` set for an unknown option, a missing or bad value, or a
// combination that cannot work.
bool ParseServerOptions(int argc, char** argv, ServerOptions* out, std::string* error);

extern const char kServerUsage[];

// "HOST:PORT" or "[V6]:PORT" with an IP literal host.
bool SplitHostPort(const std::string& text, std::string* host, unsigned short* port);

// A key file's content without trailing white space; false when unreadable or empty.
bool ReadKeyFile(const std::string& path, std::string* key, std::string* error);

}  // namespace orvan::internal
