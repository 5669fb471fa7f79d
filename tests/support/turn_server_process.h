// Runs coturn's turnserver as a child process on 127.0.0.1 with one static
// long-term user, UDP only (no TLS, no DTLS), loopback peers allowed: enough
// for relay-only calls between processes of one machine.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

class TurnServerProcess {
 public:
  // Starts `binaryPath` (normally "/usr/bin/turnserver") on a free port and
  // waits until it answers as this instance (its own realm); on a new port
  // when it exits, cannot bind or stays silent. Check started().
  explicit TurnServerProcess(std::string binaryPath = "/usr/bin/turnserver", bool tcp = false);
  ~TurnServerProcess();
  TurnServerProcess(const TurnServerProcess&) = delete;
  TurnServerProcess& operator=(const TurnServerProcess&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  // "turn:127.0.0.1:PORT?transport=udp"
  std::string url() const;
  // "turn:127.0.0.1:PORT?transport=tcp" (the server takes TCP when made with tcp).
  std::string tcpUrl() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string logText() const;

 private:
  // One attempt on port_; false with startError_ set, the process stopped.
  bool startOn(const std::string& binaryPath);

  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  int port_ = 0;
  bool started_ = false;
  std::string startError_;
  bool tcp_ = false;
  std::string user_ = "orvan";
  std::string password_;
  std::string realm_;
  std::string logPath_;  // turnserver's own log of the current attempt
};

}  // namespace orvan::test
