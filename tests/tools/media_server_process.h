// orvan-media started as a process for the WHIP and WHEP tests, on
// 127.0.0.1 with a free (or given) port, gathering on loopback only.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "media_test_peer.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "wire/join_token.h"

#ifndef ORVAN_MEDIA
#error "ORVAN_MEDIA names the orvan-media executable"
#endif

namespace orvan::test {

// The server with a free (or the given) port, gathering on loopback only
// unless told (a browser does not gather on loopback). Publishing takes a
// token signed with the server's key (token()), unless `extra` opens it.
class MediaServer {
 public:
  static constexpr char kTokenKey[] = "media-server-test-key-8c1f0e27d94b";

  // `host`: where it listens, "127.0.0.1" or "[::1]" (for clients from IPv6 addresses).
  explicit MediaServer(int port = 0, std::vector<std::string> extra = {}, bool loopbackOnly = true,
                       std::string host = "127.0.0.1")
      : extra_(std::move(extra)), loopbackOnly_(loopbackOnly), host_(std::move(host)) {
    start(port);
  }

  void start(int port) {
    port_ = 0;
    std::vector<std::string> args{ORVAN_MEDIA, "--listen", host_ + ":" + std::to_string(port)};
    if (loopbackOnly_) args.push_back("--loopback-only");
    args.push_back("--token-key-file=" + dir_.write("token.key", std::string(kTokenKey) + "\n"));
    args.insert(args.end(), extra_.begin(), extra_.end());
    scheme_ = "http";
    for (const std::string& arg : extra_) {
      if (arg == "--tls-cert") scheme_ = "https";
    }
    if (!process_.spawn(args, dir_.file("media.log"), &error_)) return;
    const std::string ready = "orvan-media: listening on " + scheme_ + "://" + host_ + ":";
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
  // A token of this server's key for `stream` ("*": every stream), given to
  // `subject`, that may publish (or only play).
  static std::string token(const std::string& stream = "*", const std::string& subject = "tester",
                           bool mayPublish = true, int64_t validSeconds = 3600) {
    return wire::MintJoinToken({"media", stream, subject, wire::UnixSecondsNow() + validSeconds, mayPublish},
                               kTokenKey);
  }
  std::string url(const std::string& path) const { return scheme_ + "://" + host_ + ":" + std::to_string(port_) + path; }
  std::string log() const { return ReadFile(dir_.file("media.log")); }
  nlohmann::json streams() const {
    // A token for every stream: servers where playing needs one list their streams only to it.
    return nlohmann::json::parse(
        HttpCall(port_, "GET", "/streams", "", "", "Authorization: Bearer " + token("*", "tester", false) + "\r\n").body,
        nullptr, false);
  }

 private:
  std::vector<std::string> extra_;
  bool loopbackOnly_ = true;
  std::string host_;
  std::string scheme_ = "http";
  TempDir dir_;
  ChildProcess process_;
  std::string error_;
  int port_ = 0;
};

}  // namespace orvan::test
