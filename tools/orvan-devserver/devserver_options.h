// Command line of orvan-devserver: its settings and the flag table bound to them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command_line.h"
#include "http_server.h"

namespace orvan::internal {

struct DevServerOptions {
  std::string listen = "127.0.0.1:8080";
  // Each one: [MEDIA_TYPE=]ADDRESS, or a JSON object as POST /_dev/node-ip takes.
  std::vector<std::string> nodeIpAnswers;
  // Files served under /update/ (manifests, signatures, packages); none when empty.
  std::string updateDir;
  // File holding the key that signs publish URLs (nginx on_publish hook); none: every publish refused.
  std::string publishKeyFile;
  // Quality telemetry: SQLite file of the records (":memory:" when empty), the
  // channel record ids are hashed with, and a file holding the ingest key.
  std::string qoeDb;
  std::string qoeChannel = "orvanstaging";
  std::string qoeIngestKeyFile;
  long long qoeMaxRecords = 100000;
  size_t maxRecordedRequests = 1000;
  size_t maxRecordedBytes = 16u << 20;
  // Limits, deadlines and TLS files of the HTTP side.
  HttpServerSettings http;
  bool quiet = false;
};

// The flag table of orvan-devserver, bound to `out`'s fields.
CommandLine DevServerCommandLine(DevServerOptions* out);

}  // namespace orvan::internal
