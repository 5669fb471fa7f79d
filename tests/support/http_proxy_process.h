// Real HTTP proxies for tests, started as child processes with private
// configurations on a free port: tinyproxy asking for Basic credentials and
// squid asking for Digest ones (its digest_file_auth helper). Both accept
// CONNECT to any port.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace orvan::test {

class TempDir;

class HttpProxyProcess {
 public:
  enum class Kind { kTinyproxyBasic, kSquidDigest };

  // Listens on `listenAddress` (an IPv4 address of this machine) and lets
  // `user` with `password` through; clients from `allowFrom` (a CIDR range,
  // besides 127.0.0.1) are served.
  HttpProxyProcess(Kind kind, std::string user, std::string password,
                   std::string listenAddress = "127.0.0.1", std::string allowFrom = "");
  ~HttpProxyProcess();
  HttpProxyProcess(const HttpProxyProcess&) = delete;
  HttpProxyProcess& operator=(const HttpProxyProcess&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  int port() const { return port_; }
  // http://ADDRESS:PORT
  std::string url() const;
  std::string logText() const;

 private:
  bool start();
  std::string tinyproxyConfig() const;
  std::string squidConfig() const;

  const Kind kind_;
  const std::string user_;
  const std::string password_;
  const std::string listenAddress_;
  const std::string allowFrom_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  int port_ = 0;
  bool started_ = false;
  std::string startError_;
};

}  // namespace orvan::test
