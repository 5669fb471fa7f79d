// A live-channel client for the account server's tests: a WebSocket with the
// bearer token, hellos (a host's signed with its device key), and the next
// message of a type (others skipped).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/account_server_process.h"
#include "support/ws_test_client.h"
#include "wire/device_claim.h"
#include "wire/ed25519_signature.h"

namespace orvan::test {

class AccountLiveClient {
 public:
  bool open(const AccountServerProcess& server, const std::string& accessToken) {
    return ws_.connect(server.liveUrl(), accessToken, server.caCertPath());
  }
  bool helloApp() { return ws_.sendText(nlohmann::json{{"type", "hello"}, {"role", "app"}}.dump()); }
  // A host hello signed with the install's own key (one per install id for
  // the test process, as a real host keeps one), answering this channel's challenge.
  bool helloHost(const std::string& installId, const std::string& name, bool controlled = false) {
    return helloHostWithKey(installId, name, KeyOfInstall(installId), controlled);
  }
  bool helloHostWithKey(const std::string& installId, const std::string& name, const std::string& keyPem,
                        bool controlled = false) {
    const std::string nonce = challenge();
    return !nonce.empty() && send(HostHello(installId, name, nonce, keyPem, controlled));
  }
  // The nonce of this channel's challenge (read once; "" when none came).
  std::string challenge() {
    if (nonce_.empty()) nonce_ = wire::LiveChallengeNonce(next(wire::kLiveChallengeType));
    return nonce_;
  }
  static nlohmann::json HostHello(const std::string& installId, const std::string& name, const std::string& nonce,
                                  const std::string& keyPem, bool controlled = false) {
    nlohmann::json hello{{"type", "hello"}, {"role", "host"}, {"installId", installId}, {"name", name},
                         {"platform", "mac"}, {"version", ""}, {"controlled", controlled}};
    if (std::optional<wire::DeviceClaim> claim = wire::SignDeviceClaim(nonce, installId, keyPem)) {
      wire::AddDeviceClaim(hello, *claim);
    }
    return hello;
  }
  static const std::string& KeyOfInstall(const std::string& installId) {
    static std::mutex mutex;
    static std::map<std::string, std::string> keys;
    std::lock_guard<std::mutex> lock(mutex);
    std::string& key = keys[installId];
    if (key.empty()) key = wire::Ed25519GenerateKeyPem();
    return key;
  }
  bool send(const nlohmann::json& message) { return ws_.sendText(message.dump()); }

  // The next message of `type`; null when none came in time.
  nlohmann::json next(const std::string& type, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      std::optional<std::string> text = ws_.receiveText(std::max(left, 1));
      if (!text) break;
      nlohmann::json message = nlohmann::json::parse(*text, nullptr, false);
      if (message.is_object() && message.value("type", "") == type) return message;
    }
    return nullptr;
  }

  // The next device list whose entry `deviceId` satisfies `match`.
  nlohmann::json nextDevices(const std::string& deviceId, bool online, bool controlled = false,
                             int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      nlohmann::json list = next("devices", timeoutMs);
      if (list.is_null()) return nullptr;
      for (const nlohmann::json& device : list["devices"]) {
        if (device["deviceId"] == deviceId && device["online"] == online && device["controlled"] == controlled) {
          return list;
        }
      }
    }
    return nullptr;
  }

  WsTestClient& ws() { return ws_; }

 private:
  WsTestClient ws_;
  std::string nonce_;
};

}  // namespace orvan::test
