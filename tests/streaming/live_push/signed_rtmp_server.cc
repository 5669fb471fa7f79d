#include "streaming/live_push/signed_rtmp_server.h"

#include <sys/stat.h>

#include <ctime>
#include <vector>

#include "wire/nginx_publish_token.h"

namespace orvan::test {

SignedRtmpServer::SignedRtmpServer(const std::string& devServerBinary, const std::string& signingKey)
    : key_(signingKey) {
  const std::string keyFile = dir_.write("publish.key", signingKey + "\n");
  chmod(keyFile.c_str(), 0600);
  dev_ = std::make_unique<DevServerProcess>(devServerBinary, DevServerProcessOptions{},
                                            std::vector<std::string>{"--publish-key-file", keyFile});
  if (!dev_->started()) {
    error_ = "orvan-devserver did not start";
    return;
  }
  nginx_ = std::make_unique<NginxRtmpProcess>("http://127.0.0.1:" + std::to_string(dev_->port()) +
                                              "/live/rtmp/on-publish");
  if (!nginx_->started()) error_ = nginx_->error();
}

std::string SignedRtmpServer::expiry() const { return std::to_string(std::time(nullptr) + 3600); }

std::string SignedRtmpServer::token(const std::string& stream, const std::string& t, const std::string& key) const {
  return wire::NginxPublishToken(stream, t, key.empty() ? key_ : key);
}

}  // namespace orvan::test
