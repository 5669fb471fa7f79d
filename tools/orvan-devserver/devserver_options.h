// Command line of orvan-devserver.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvan::internal {

struct DevServerOptions {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;
  std::string tlsKey;
  // Each one: [MEDIA_TYPE=]ADDRESS, or a JSON object as POST /_dev/node-ip takes.
  std::vector<std::string> nodeIpAnswers;
  size_t maxRecordedRequests = 1000;
  size_t maxRecordedBytes = 16u << 20;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 256;
  long long requestTimeoutMs = 10000;
  long long writeTimeoutMs = 30000;
  bool quiet = false;
  bool help = false;
};

extern const char kDevServerUsage[];

bool ParseDevServerOptions(int argc, char** argv, DevServerOptions* out, std::string* error);

}  // namespace orvan::internal
