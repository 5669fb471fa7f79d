// The live channel's state: who is connected for which account, hosts'
// presence (online, controlled), device-list pushes, takeover requests
// relayed from a requester to the host and back, and sessions ended.
// WebSocket-free: connections are ids, output goes through ILiveOutput.
//
// Thread contract: the server's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_store.h"

namespace orvan::internal {

using LiveConnId = uint64_t;

// Close codes of the live channel.
inline constexpr int kLiveCloseUnauthorized = 4401;  // the client fetches a fresh token
inline constexpr int kLiveCloseReplaced = 4409;      // the same host connected again
inline constexpr int kLiveClosePolicy = 1008;

class ILiveOutput {
 public:
  virtual ~ILiveOutput() = default;
  virtual void sendText(LiveConnId id, const std::string& text) = 0;
  virtual void closeConnection(LiveConnId id, int code, const std::string& reason) = 0;
};

struct LiveHubSettings {
  std::chrono::milliseconds helloTimeout{10000};
  // A host that does not answer a takeover request within this long fails it.
  std::chrono::milliseconds takeoverTimeout{10000};
  // Messages a connection may send a second, and in a burst.
  double messagesPerSecond = 20;
  double messageBurst = 40;
  // Takeover requests an account may have open at once.
  size_t maxTakeoversPerAccount = 8;
};

class LiveHub {
 public:
  using Clock = std::chrono::steady_clock;

  LiveHub(AccountStore& store, ILiveOutput& output, LiveHubSettings settings,
          std::function<void(const std::string&)> log);

  // A connection whose token belongs to `userId`'s `sessionId`.
  void onOpen(LiveConnId id, int64_t userId, int64_t sessionId);
  void onText(LiveConnId id, const std::string& text);
  void onClosed(LiveConnId id);
  // Fails overdue takeovers and closes connections that never said hello.
  void tick(Clock::time_point now);

  // {"devices": [...]} as `userId` sees it: owned devices with presence, then saved ones.
  nlohmann::json deviceList(int64_t userId) const;
  // Sends the account's device list to its app connections.
  void pushDevices(int64_t userId);
  // Relays a takeover of `deviceId` (the caller checked it is `userId`'s)
  // and returns the request id; a host that is not connected fails it soon after.
  // A takeover of the same device still open answers with its id (the host is
  // asked once); empty when the account has `maxTakeoversPerAccount` open.
  std::string requestTakeover(int64_t userId, const std::string& deviceId);
  // "session_revoked" and close for every connection of these sessions.
  void endSessions(const std::vector<int64_t>& sessionIds);
  // Closes `userId`'s host connection of `installId` (it signs off).
  void hostOffline(int64_t userId, const std::string& installId);
  bool online(const std::string& deviceId) const { return hostByDevice_.count(deviceId) != 0; }
  size_t connectionCount() const { return conns_.size(); }
  size_t connectionsOf(int64_t userId) const {
    auto it = byUser_.find(userId);
    return it == byUser_.end() ? 0 : it->second.size();
  }

 private:
  enum class Role { kNone, kApp, kHost };
  struct Conn {
    int64_t userId = 0;
    int64_t sessionId = 0;
    Role role = Role::kNone;
    std::string installId;
    std::string deviceId;
    // The challenge a host's hello must sign; spent by the first hello.
    std::string nonce;
    bool controlled = false;
    Clock::time_point openedAt;
    double allowance = 0;
    Clock::time_point lastMessageAt;
  };
  struct Takeover {
    int64_t userId = 0;
    std::string deviceId;
    LiveConnId host = 0;  // 0: no host connected; fails at `deadline`
    Clock::time_point deadline;
  };

  bool withinRate(Conn& conn);
  void hello(LiveConnId id, Conn& conn, const nlohmann::json& message);
  void helloHost(LiveConnId id, Conn& conn, const nlohmann::json& message);
  // The device code a host hello proves, or "" (the hello is refused).
  std::string provenDevice(const Conn& conn, const std::string& nonce, const std::string& installId,
                           const nlohmann::json& message);
  void setControlled(Conn& conn, bool controlled);
  void released(LiveConnId id, const std::string& reqId);
  void finishTakeover(const std::string& reqId, bool ready);
  void send(LiveConnId id, const nlohmann::json& message);

  AccountStore& store_;
  ILiveOutput& output_;
  LiveHubSettings settings_;
  std::function<void(const std::string&)> log_;
  std::map<LiveConnId, Conn> conns_;
  std::map<int64_t, std::set<LiveConnId>> byUser_;
  std::map<std::string, LiveConnId> hostByDevice_;
  std::map<std::string, Takeover> takeovers_;
};

}  // namespace orvan::internal
