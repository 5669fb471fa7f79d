// Runs the real peer server (tools/orvan-peerserver) as a child process on
// 127.0.0.1 with a free port and a fresh API key. The destructor stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

struct PeerServerProcessOptions {
  int waitTimeoutMs = 30000;
  int peerTimeoutMs = 60000;
  // PEM files: https when both are set.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

class PeerServerProcess {
 public:
  // `extraArgs`: more command-line arguments (limits), as "--flag", "value".
  explicit PeerServerProcess(std::string binaryPath, PeerServerProcessOptions options = {},
                             const std::vector<std::string>& extraArgs = {});
  ~PeerServerProcess();
  PeerServerProcess(const PeerServerProcess&) = delete;
  PeerServerProcess& operator=(const PeerServerProcess&) = delete;

  bool started() const { return process_.running(); }
  const std::string& startError() const { return startError_; }
  // http://127.0.0.1:PORT, or https:// with a certificate.
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& apiKey() const { return apiKey_; }

  // Sends `request` as is and returns everything the server answered before
  // closing (empty on failure or after `timeoutMs`).
  std::string rawExchange(const std::string& request, int timeoutMs = 5000) const;

  pid_t pid() const { return process_.pid(); }
  void stop() { process_.stop(); }
  std::string logText() const;

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::string apiKey_;
  std::string startError_;
  int port_ = 0;
  std::string scheme_ = "http";
};

}  // namespace orvan::test
