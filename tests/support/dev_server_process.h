// Runs the real development server (tools/orvan-devserver) as a child process
// on 127.0.0.1 with a free port, configures its answers through its /_dev/
// interface and reads back what clients sent. The destructor stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

struct DevServerProcessOptions {
  // https with a fresh self-signed certificate for 127.0.0.1 (see caCertPath()).
  bool tls = false;
  // --node-ip-answer values: [MEDIA_TYPE=]HOST[:PORT] or a JSON object.
  std::vector<std::string> nodeIpAnswers;
};

// One HTTP answer: status (0 when the request failed at the socket) and body.
struct DevHttpResult {
  int status = 0;
  std::string body;
  bool ok() const { return status == 200; }
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compared exactly, as sent; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class DevServerProcess {
 public:
  // `binaryPath`: the orvan-devserver executable. Starts it and waits (up to
  // 10 s) for its ready line; check started(). `extraArgs`: more
  // command-line arguments (limits), as "--flag", "value".
  explicit DevServerProcess(std::string binaryPath, DevServerProcessOptions options = {},
                            std::vector<std::string> extraArgs = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  bool started() const { return process_.running(); }
  // Why the start failed, with the server's log.
  const std::string& startError() const { return startError_; }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  // http://127.0.0.1:PORT, or https:// with TLS.
  std::string baseUrl() const;
  // PEM certificate that https clients must trust; empty without TLS.
  const std::string& caCertPath() const { return caCertPath_; }

  // Any request to the server, path with query.
  DevHttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::vector<std::string>& headerLines = {}) const;

  // POST /_dev/node-ip with a JSON object: {"media_type"?, "ip"?, "node_source"?,
  // "status"?, "delay_ms"?, "body"?}.
  DevHttpResult setNodeIpAnswer(const std::string& answerJson) const;
  // DELETE /_dev/node-ip: back to the command line's answers.
  DevHttpResult resetNodeIpAnswers() const;
  // POST /_dev/remote-config with a JSON object: {"status"?, "delay_ms"?, "json"? or "body"?}.
  DevHttpResult setRemoteConfigAnswer(const std::string& answerJson) const;
  // DELETE /_dev/remote-config: back to the default answer.
  DevHttpResult resetRemoteConfigAnswer() const;
  // GET /_dev/requests, only those to `path` when not empty.
  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  DevHttpResult clearRequests() const;

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();
  // Everything the server wrote to stderr so far.
  std::string logText() const;

 private:
  bool start();

  std::string binaryPath_;
  DevServerProcessOptions options_;
  std::vector<std::string> extraArgs_;
  std::unique_ptr<TempDir> dir_;
  std::string caCertPath_;
  std::string keyPath_;
  std::string startError_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace orvan::test
