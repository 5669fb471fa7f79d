// A raw WebSocket client of the signaling server (tools/orvan-signal) that
// speaks envelopes, for the server's tests.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/signal_server_process.h"
#include "support/ws_test_client.h"

namespace orvan::test::signal_peer {

using nlohmann::json;

constexpr int kOneToOne = 0;
constexpr int kGroup = 1;
constexpr int kMesh = 2;
constexpr char kVhost[] = "vh";

// A client that speaks envelopes and keeps messages it was not asked for yet.
class Peer {
 public:
  Peer(const SignalServerProcess& server, std::string channel, std::string user, std::string vhost = kVhost)
      : server_(server), channel_(std::move(channel)), user_(std::move(user)), vhost_(std::move(vhost)) {}

  bool open(long long ttlSeconds = 3600) {
    return ws_.connect(server_.url(), server_.mintToken(vhost_, channel_, user_, ttlSeconds), server_.caCertPath());
  }

  int64_t send(const std::string& type, json payload = json::object(), const std::string& to = "",
               int callType = kOneToOne) {
    int64_t seq = ++seq_;
    json envelope = {{"callType", callType}, {"channelName", channel_}, {"from", user_},
                     {"payload", std::move(payload)}, {"protocolVersion", 1}, {"seq", seq},
                     {"timestamp", 0}, {"to", to}, {"type", type}, {"vhost", vhost_}};
    ws_.sendText(envelope.dump());
    return seq;
  }

  // The next message of `type`; others stay queued for later calls.
  json next(const std::string& type, int timeoutMs = 5000) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if ((*it)["type"] == type) {
        json found = std::move(*it);
        backlog_.erase(it);
        return found;
      }
    }
    while (std::optional<std::string> text = ws_.receiveText(timeoutMs)) {
      json message = json::parse(*text);
      if (message["type"] == type) return message;
      backlog_.push_back(std::move(message));
    }
    return json();
  }

  json join(int callType, json payload = json::object()) {
    send("JOIN", std::move(payload), "", callType);
    return next("JOIN_OK");
  }

  // True when nothing of `type` arrived before the answer to a PING sent now.
  bool nothingOf(const std::string& type) {
    int64_t seq = send("PING");
    json pong = next("PONG");
    for (const auto& m : backlog_) {
      if (m["type"] == type) return false;
    }
    return pong["seq"] == seq;
  }

  WsTestClient& ws() { return ws_; }

 private:
  const SignalServerProcess& server_;
  std::string channel_;
  std::string user_;
  std::string vhost_;
  WsTestClient ws_;
  std::deque<json> backlog_;
  int64_t seq_ = 0;
};

}  // namespace orvan::test::signal_peer
