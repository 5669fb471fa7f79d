// nginx-rtmp whose on_publish hook is orvan-devserver's signed-URL check: the
// signing key lives with the server (a 0600 file), publishers only carry the
// t and token made from it. Both processes stop with the object.
#pragma once

#include <memory>
#include <string>

#include "streaming/live_push/nginx_rtmp_process.h"
#include "support/dev_server_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class SignedRtmpServer {
 public:
  SignedRtmpServer(const std::string& devServerBinary, const std::string& signingKey);

  // Empty when both run; else what failed.
  const std::string& error() const { return error_; }
  int port() const { return nginx_ ? nginx_->port() : 0; }
  NginxRtmpProcess& nginx() { return *nginx_; }
  // The expiry (an hour from now) and the signature of `stream` under `key`
  // (the server's unless another is given).
  std::string expiry() const;
  std::string token(const std::string& stream, const std::string& t, const std::string& key = "") const;

 private:
  std::string key_;
  std::string error_;
  TempDir dir_;
  std::unique_ptr<DevServerProcess> dev_;
  std::unique_ptr<NginxRtmpProcess> nginx_;
};

}  // namespace orvan::test
