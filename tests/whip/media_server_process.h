// orvan-media started as a process for the WHIP and WHEP tests, on
// 127.0.0.1 with a free (or given) port, gathering on loopback only.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "../tools/media_test_peer.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

#ifndef ORVAN_MEDIA
#error "ORVAN_MEDIA names the orvan-media executable"
#endif

namespace orvan::test {

// The server with a free (or the given) port, gathering on loopback only.
class MediaServer {
 public:
  explicit MediaServer(int port = 0, std::vector<std::string> extra = {}) : extra_(std::move(extra)) { start(port); }

  void start(int port) {
    port_ = 0;
    std::vector<std::string> args{ORVAN_MEDIA, "--listen", "127.0.0.1:" + std::to_string(port), "--loopback-only"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    scheme_ = "http";
    for (const std::string& arg : extra_) {
      if (arg == "--tls-cert") scheme_ = "https";
    }
    if (!process_.spawn(args, dir_.file("media.log"), &error_)) return;
    const std::string ready = "orvan-media: listening on " + scheme_ + "://127.0.0.1:";
    process_.readLinesUntil(
        [&](const std::string& line) {
          if (line.rfind(ready, 0) != 0) return false;
          port_ = std::stoi(line.substr(ready.size()));
          return true;
        },
        10000);
  }
  void stop() { process_.stop(); }
  // Ends it at once, as a crash would: no resource is closed politely.
  void kill() {
    if (process_.pid() > 0) ::kill(process_.pid(), SIGKILL);
    process_.stop();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }
  std::string log() const { return ReadFile(dir_.file("media.log")); }
  nlohmann::json streams() const {
    return nlohmann::json::parse(HttpCall(port_, "GET", "/streams", "", "").body, nullptr, false);
  }

 private:
  std::vector<std::string> extra_;
  std::string scheme_ = "http";
  TempDir dir_;
  ChildProcess process_;
  std::string error_;
  int port_ = 0;
};

}  // namespace orvan::test
