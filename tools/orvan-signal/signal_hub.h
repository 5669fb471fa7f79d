// The signaling server's protocol side: authenticated connections, rooms, the
// replies to tracked requests, relaying with the sender stamped by the server,
// room events, and the operations of the admin interface. Transport-free: the
// WebSocket listener feeds it and carries out its sends and closes.
//
// One hub per I/O shard: it owns the rooms homed there and the connections
// served there (every connection of a room is served on the room's home).
//
// Thread contract: every method runs on its shard's thread; the statics on any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "room.h"
#include "wire/envelope.h"
#include "wire/join_token.h"

namespace orvan::internal {

// Close codes the server uses. 4401-4405 and 4409 are the codes the SDK
// reports as an invalid token; all of 44xx except 4406 stop its reconnecting.
constexpr int kCloseInvalidToken = 4401;
constexpr int kCloseTokenExpired = 4402;
// The room's owner had the member removed (KICK).
constexpr int kCloseRemoved = 4403;
constexpr int kCloseReplaced = 4409;
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseUnsupportedData = 1003;
constexpr int kCloseMalformed = 1007;
// A connection broke a rule of the server (no JOIN in time, no answer to
// pings); the SDK reconnects on it.
constexpr int kClosePolicy = 1008;
// The client does not read what it is sent (its send queue is full); the SDK
// reconnects on it. Unlike 1008, the server still reads until the client
// answers the close, so that nothing the client sent resets the connection
// before it has read the close frame.
constexpr int kCloseTryAgainLater = 1013;

// What the hub asks of the transport.
class ISignalOutput {
 public:
  virtual ~ISignalOutput() = default;
  // Queues one text frame; ignored for a connection that is gone.
  virtual void sendText(ConnId id, const std::string& text) = 0;
  // Queues the same text frame to each connection, one buffer shared by all.
  virtual void sendToMany(const std::vector<ConnId>& ids, const std::string& text) = 0;
  // Starts the closing handshake; the transport reports onClosed later.
  virtual void closeConnection(ConnId id, int code, const std::string& reason) = 0;
};

struct TurnConfig {
  std::vector<std::string> uris;
  std::string username;
  std::string credential;
  bool configured() const { return !uris.empty(); }
};

struct HubConfig {
  std::string tokenKey;
  int roomLimit = 16;          // members of a GROUP room; ONE_TO_ONE rooms hold 2
  int meshLimit = 6;           // members of a MESH room (the SDK peers with at most 6)
  int idleTimeoutSeconds = 30; // seat kept after a dropped connection; 0: none
  TurnConfig turn;
  bool verbose = false;        // one log line per message (type, users, length)
  size_t maxDescriptorBytes = 1024;  // a stored descriptor string (videoSource, ...)
  int joinTimeoutSeconds = 30;       // a connection without JOIN or AUTH is closed; 0: never
  // A member with this user id may remove the other members of its room
  // (KICK); empty: nobody may. A host that owns its channel gives up a
  // seat held by a member that never paired.
  std::string roomOwnerUser;
  // WHIP/WHEP media server of GROUP rooms (http://HOST:PORT); empty: none.
  std::string mediaUrl;
  // Signs the tokens of GROUP members' publish and play URLs; empty: they
  // carry none (a media server that lets anyone publish).
  std::string mediaTokenKey;
  int publishLimit = 0;  // announced in GROUP JOIN_OK features
  // Bytes of held relays (/hold-relays) over every shard; set, or the hub counts its own.
  std::shared_ptr<std::atomic<size_t>> heldRelayBytes;
};

// Identifies a user's connections for the admin interface.
struct UserKey {
  std::string vhost;
  std::string channel;
  std::string user;
  bool operator<(const UserKey& o) const {
    return std::tie(vhost, channel, user) < std::tie(o.vhost, o.channel, o.user);
  }
};

class SignalHub {
 public:
  SignalHub(HubConfig config, ISignalOutput* output);

  // Transport events.
  void onOpen(ConnId id, std::string_view authorizationHeader);
  void onText(ConnId id, std::string_view text);
  void onClosed(ConnId id);
  // Gives up held seats whose time ran out, warns connections whose token
  // is about to expire and ends those whose token has expired; call about
  // every 250 ms.
  void sweep(int64_t nowMs);

  // Identity a join token in an Authorization header stands for
  // ("vhost/channel/user" form, never the token), for per-token connection
  // limits; empty when the token is not valid.
  std::string tokenIdentity(std::string_view authorizationHeader) const;

  // Admin operations. Each returns what the admin interface answers.
  nlohmann::json listRooms() const;
  nlohmann::json listConnections() const;
  // Server-originated message (empty `from`) to a user, or to every live
  // member of the room when `user` is empty; returns the number delivered.
  int sendServerMessage(const UserKey& target, const std::string& type,
                        const nlohmann::json& payload);
  int closeUser(const UserKey& target, int code, const std::string& reason);
  // Empty `types`: withhold every reply. ROOM_UPDATE among `types` also
  // withholds the room events sent to the user (they are lost, as on a broken
  // link, and only a snapshot mends them). The fault tables below hold at most
  // kMaxFaultEntries users each; false when full.
  bool withholdReplies(const UserKey& target, std::set<std::string> types);
  void releaseReplies(const UserKey& target);
  // Fault for tests: the user's next JOIN is refused with ERROR {code, message}
  // and takes no effect.
  bool failNextJoin(const UserKey& target, const std::string& code, const std::string& message);
  // Fault for tests: delivers a relay message (OFFER, ANSWER, ICE, BYE,
  // MESSAGE or CONTROL) or a server command to the user's connections as if
  // `from` had sent it; returns the number delivered.
  int injectRelay(const UserKey& target, const std::string& type, const std::string& from,
                  const nlohmann::json& payload);
  static bool IsRelayType(std::string_view type);
  // Fault for tests: relayed messages to the user are queued until
  // releaseRelays, which delivers them in order and returns how many. Held
  // relays are bounded in total (kMaxHeldRelayBytes); beyond, they are dropped.
  bool holdRelays(const UserKey& target);
  int releaseRelays(const UserKey& target);
  // Closes every connection (server shutdown).
  void closeAll(int code, const std::string& reason);
  size_t connectionCount() const { return connections_.size(); }

  static bool IsAdminMessageType(std::string_view type);

  static constexpr size_t kMaxFaultEntries = 1024;
  static constexpr size_t kMaxHeldRelayBytes = 64 << 20;

 private:
  struct Connection {
    ConnId id = 0;
    wire::JoinToken identity;
    bool authenticated = false;
    bool joined = false;
    bool expiryWarned = false;
    bool greeted = false;  // sent JOIN or AUTH
    int64_t openedAtMs = 0;
    std::string connectionId;
    std::map<std::string, int64_t> received;
  };
  using RoomKey = std::pair<std::string, std::string>;

  void handleJoin(Connection& c, const wire::ReceivedEnvelope& in);
  void handleLeave(Connection& c, const wire::ReceivedEnvelope& in);
  void handleAuth(Connection& c, const wire::ReceivedEnvelope& in);
  void handleRoomSync(Connection& c, const wire::ReceivedEnvelope& in);
  void handleRelay(Connection& c, const wire::ReceivedEnvelope& in);
  void handleAdminAck(Connection& c, const wire::ReceivedEnvelope& in);
  void handleKick(Connection& c, const wire::ReceivedEnvelope& in);

  void reply(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view type,
             const nlohmann::json& payload);
  // `payloadText`: the payload object already serialised.
  void replyAround(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view type,
                   std::string_view payloadText);
  void replyError(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view code,
                  std::string_view message);
  bool repliesWithheld(const Connection& c, const std::string& requestType) const;
  bool updatesWithheld(const Room& room, const std::string& userId) const;
  // Server-originated message to one connection, joined or not.
  void notify(const Connection& c, std::string_view type, const nlohmann::json& payload);
  void sweepTokens(int64_t nowMs);
  void sweepSilent(int64_t nowMs);
  // One envelope to several members, serialised once; `to` is empty.
  void sendToMembers(const Room& room, const std::vector<const Member*>& members, std::string_view type,
                     std::string_view from, const nlohmann::json& payload);
  void hold(const UserKey& target, std::string text);
  void sendTo(const Room& room, const Member& member, std::string_view type, int64_t seq,
              std::string_view from, const nlohmann::json& payload);
  void sendJoinOk(const Connection& c, const wire::ReceivedEnvelope& in, const Room& room,
                  const Member& self, const std::string& joinStatus);
  void sendReadyPair(const Room& room);
  void announceJoin(Room& room, const Member& joiner, bool fresh);
  void announceState(Room& room, const Member& member, const std::vector<std::string>& groups,
                     const nlohmann::json& control);
  void removeMember(Room& room, const std::string& userId, const std::string& reason);
  void broadcastRoomEvent(Room& room, const nlohmann::json& event, const std::string& except);
  nlohmann::json turnObject() const;

  Room* findRoom(const std::string& vhost, const std::string& channel);
  Room* roomOf(const Connection& c);
  Member* memberOf(const Connection& c);
  Connection* connection(ConnId id);
  void log(const std::string& line) const;

  HubConfig config_;
  ISignalOutput* output_;
  std::map<ConnId, Connection> connections_;
  std::map<RoomKey, Room> rooms_;
  std::map<UserKey, std::set<std::string>> withheld_;
  std::map<UserKey, std::pair<std::string, std::string>> joinFaults_;  // code, message
  std::map<UserKey, std::vector<std::string>> heldRelays_;  // envelope texts
  // Members removed by their room's owner, and until when (Unix ms) they
  // may not join that room again.
  std::map<UserKey, int64_t> removedUntil_;
  std::shared_ptr<std::atomic<size_t>> heldRelayBytes_;
};

}  // namespace orvan::internal
