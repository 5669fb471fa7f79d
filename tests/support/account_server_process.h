// Runs the real account server (tools/orvan-account) as a child process on
// 127.0.0.1 with a free port, a database and a code file in a folder of its
// own, and speaks its JSON API. The folder outlives stop() and start(), so a
// test can restart the server on the same data. The destructor stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

struct AccountServerOptions {
  // https and wss with a fresh self-signed certificate for 127.0.0.1 (see caCertPath()).
  bool tls = false;
  std::string vhost = "vh";
  // orvan-signal's token key (SignalServerProcess::tokenKey()); none when empty.
  std::string tokenKey;
  // More command-line arguments, as "--flag", "value".
  std::vector<std::string> extraArgs;
  // Where it listens: "127.0.0.1", or "[::1]" for clients from IPv6 addresses.
  std::string listenHost = "127.0.0.1";
};

struct AccountAnswer {
  int status = 0;  // 0 when the request failed at the socket
  nlohmann::json body;
  // The error key of a failed answer ("message"), empty otherwise.
  std::string key() const;
};

class AccountServerProcess {
 public:
  // `binaryPath`: the orvan-account executable. Starts it and waits for its ready line.
  explicit AccountServerProcess(std::string binaryPath, AccountServerOptions options = {});
  ~AccountServerProcess();
  AccountServerProcess(const AccountServerProcess&) = delete;
  AccountServerProcess& operator=(const AccountServerProcess&) = delete;

  // Starts it again (after stop()) on the same folder; a new port.
  bool start();
  // SIGTERM, then SIGKILL after 5 s; reaps it.
  void stop();
  bool started() const { return process_.running(); }
  const std::string& startError() const { return startError_; }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const std::string& vhost() const { return options_.vhost; }
  // http://127.0.0.1:PORT (https with TLS), without the API prefix.
  std::string baseUrl() const;
  // ws://127.0.0.1:PORT/vexi/v1/ws (wss with TLS).
  std::string liveUrl() const;
  const std::string& caCertPath() const { return caCertPath_; }
  std::string logText() const;
  // The server's SQLite database (read it while the server is stopped).
  std::string dbPath() const;

  // A request to /vexi/v1 + `path`; `body` sent as JSON unless null;
  // `bearer` as "Authorization: Bearer ..." unless empty.
  AccountAnswer call(const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr, const std::string& bearer = "") const;
  // The last code the server "mailed" to `email` for `purpose`; empty when none.
  std::string lastCode(const std::string& email, const std::string& purpose) const;

  // Code, verification and registration in one: the token answer, or a null
  // body on failure (status and key tell which step).
  AccountAnswer registerAccount(const std::string& email, const std::string& password,
                                const std::string& clientDeviceId = "client1");
  AccountAnswer login(const std::string& email, const std::string& password,
                      const std::string& clientDeviceId = "client1") const;

 private:
  std::string binaryPath_;
  AccountServerOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string caCertPath_;
  std::string keyPath_;
  std::string startError_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace orvan::test
