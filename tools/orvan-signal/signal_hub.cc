#include "signal_hub.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "envelope_text.h"
#include "http_message.h"
#include "media_grant.h"
#include "tool_log.h"
#include "wire/hmac_hex.h"

namespace orvan::internal {
namespace {

constexpr int kOneToOneLimit = 2;
constexpr size_t kMaxReasonBytes = 64;
constexpr const char* kDefaultLeaveReason = "CLIENT_LEAVE";
constexpr const char* kDisconnectReason = "DISCONNECT";
constexpr const char* kSeatTimeoutReason = "TIMEOUT";
constexpr int kRoomSyncVersion = 2;
// Named in a withheld-types list, it withholds the room events sent to the user.
constexpr const char* kRoomUpdateType = "ROOM_UPDATE";
constexpr int64_t kTokenWarningSeconds = 30;
constexpr const char* kTokenExpiredReason = "TOKEN_EXPIRED";
constexpr size_t kMaxHeldRelaysPerUser = 1024;
constexpr const char* kKickedReason = "KICKED";
// How long a member its room's owner removed may not join that room again.
constexpr int64_t kRemovedRejoinSeconds = 60;

// Types counted per connection; anything else is counted as "OTHER" so that a
// client cannot grow the table.
const std::set<std::string, std::less<>> kCountedTypes = {
    "PING", "PONG", "AUTH", "JOIN", "LEAVE", "BYE", "OFFER", "ANSWER", "ICE",
    "MESSAGE", "CONTROL", "ADMIN_ACK", "ROOM_SYNC", "KICK"};

const std::set<std::string, std::less<>> kRelayedTypes = {"OFFER", "ANSWER", "ICE",
                                                           "BYE", "MESSAGE", "CONTROL"};

}  // namespace

namespace {

std::string NewEpoch() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    int64_t now = wire::UnixMillisNow();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  return wire::HexEncode(bytes, sizeof bytes);
}

const char* RefusalReason(wire::JoinTokenCheck check) {
  switch (check) {
    case wire::JoinTokenCheck::kMissing: return "missing token";
    case wire::JoinTokenCheck::kExpired: return "token expired";
    case wire::JoinTokenCheck::kMalformed: return "malformed token";
    case wire::JoinTokenCheck::kBadSignature: return "invalid token";
    case wire::JoinTokenCheck::kOk: break;
  }
  return "";
}

// Client text quoted in a log line or an error message.
std::string Bounded(std::string_view text) {
  constexpr size_t kMaxQuotedBytes = 64;
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  return std::string(text.substr(0, kMaxQuotedBytes)) + "...";
}

}  // namespace

SignalHub::SignalHub(HubConfig config, ISignalOutput* output)
    : config_(std::move(config)), output_(output), heldRelayBytes_(config_.heldRelayBytes) {
  if (!heldRelayBytes_) heldRelayBytes_ = std::make_shared<std::atomic<size_t>>(0);
}

bool SignalHub::IsAdminMessageType(std::string_view type) {
  return type == "ADMIN_CONTROL" || type == "FORCE_LEAVE" || type == "TOKEN_WILL_EXPIRE" ||
         type == "TOKEN_EXPIRED";
}

void SignalHub::log(const std::string& line) const {
  // One line per event, whatever bytes a user id or a client's text holds.
  WriteLogLine("orvan-signal", line);
}

SignalHub::Connection* SignalHub::connection(ConnId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

Room* SignalHub::findRoom(const std::string& vhost, const std::string& channel) {
  auto it = rooms_.find(RoomKey{vhost, channel});
  return it == rooms_.end() ? nullptr : &it->second;
}

Room* SignalHub::roomOf(const Connection& c) {
  return c.joined ? findRoom(c.identity.vhost, c.identity.channel) : nullptr;
}

Member* SignalHub::memberOf(const Connection& c) {
  Room* room = roomOf(c);
  if (!room) return nullptr;
  auto it = room->members.find(c.identity.user);
  return it != room->members.end() && it->second.conn == c.id ? &it->second : nullptr;
}

// ---- transport events ------------------------------------------------------

void SignalHub::onOpen(ConnId id, std::string_view authorizationHeader) {
  Connection& c = connections_[id];
  c.id = id;
  c.connectionId = "c" + std::to_string(id);
  c.openedAtMs = wire::UnixMillisNow();
  wire::JoinTokenCheck check = wire::VerifyJoinToken(internal::BearerTokenOf(authorizationHeader), config_.tokenKey,
                                     wire::UnixSecondsNow(), &c.identity);
  if (check != wire::JoinTokenCheck::kOk) {
    int code = check == wire::JoinTokenCheck::kExpired ? kCloseTokenExpired : kCloseInvalidToken;
    log("connection #" + std::to_string(id) + " refused: " + RefusalReason(check));
    output_->closeConnection(id, code, RefusalReason(check));
    return;
  }
  c.authenticated = true;
  log("connection #" + std::to_string(id) + " opened: user=" + c.identity.user +
      " channel=" + c.identity.vhost + "/" + c.identity.channel);
}

void SignalHub::onClosed(ConnId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection c = std::move(it->second);
  connections_.erase(it);
  if (c.authenticated) log("connection #" + std::to_string(id) + " closed: user=" + c.identity.user);
  Room* room = roomOf(c);
  if (!room) return;
  auto member = room->members.find(c.identity.user);
  if (member == room->members.end() || member->second.conn != id) return;
  if (config_.idleTimeoutSeconds > 0) {
    member->second.conn = 0;
    member->second.seatExpiresAtMs = wire::UnixMillisNow() + int64_t{config_.idleTimeoutSeconds} * 1000;
    log("seat of " + c.identity.user + " held for " + std::to_string(config_.idleTimeoutSeconds) + " s");
  } else {
    removeMember(*room, c.identity.user, kDisconnectReason);
  }
}

std::string SignalHub::tokenIdentity(std::string_view authorizationHeader) const {
  wire::JoinToken token;
  if (wire::VerifyJoinToken(internal::BearerTokenOf(authorizationHeader), config_.tokenKey, wire::UnixSecondsNow(),
                            &token) != wire::JoinTokenCheck::kOk) {
    return {};
  }
  // Lengths first: no choice of names makes two identities read the same.
  return std::to_string(token.vhost.size()) + ":" + token.vhost + "/" + std::to_string(token.channel.size()) +
         ":" + token.channel + "/" + token.user;
}

void SignalHub::sweep(int64_t nowMs) {
  sweepTokens(nowMs);
  sweepSilent(nowMs);
  for (auto it = removedUntil_.begin(); it != removedUntil_.end();) {
    it = it->second <= nowMs ? removedUntil_.erase(it) : std::next(it);
  }
  std::vector<std::pair<RoomKey, std::string>> expired;
  for (const auto& [key, room] : rooms_) {
    for (const auto& [user, member] : room.members) {
      if (!member.live() && member.seatExpiresAtMs <= nowMs) expired.emplace_back(key, user);
    }
  }
  for (const auto& [key, user] : expired) {
    auto room = rooms_.find(key);
    if (room == rooms_.end()) continue;
    log("seat of " + user + " given up");
    removeMember(room->second, user, kSeatTimeoutReason);
  }
}

void SignalHub::sweepSilent(int64_t nowMs) {
  if (config_.joinTimeoutSeconds <= 0) return;
  const int64_t deadline = nowMs - int64_t{config_.joinTimeoutSeconds} * 1000;
  for (auto& [id, c] : connections_) {
    if (!c.authenticated || c.greeted || c.openedAtMs > deadline) continue;
    c.greeted = true;  // closed once
    log("connection #" + std::to_string(id) + " of " + c.identity.user + " closed: no JOIN within " +
        std::to_string(config_.joinTimeoutSeconds) + " s");
    output_->closeConnection(id, kClosePolicy, "no JOIN in time");
  }
}

void SignalHub::sweepTokens(int64_t nowMs) {
  std::vector<ConnId> expired;
  for (auto& [id, c] : connections_) {
    if (!c.authenticated) continue;
    int64_t left = c.identity.expire - nowMs / 1000;
    if (left <= 0) {
      expired.push_back(id);
    } else if (!c.expiryWarned && left <= kTokenWarningSeconds) {
      c.expiryWarned = true;
      notify(c, "TOKEN_WILL_EXPIRE", nlohmann::json{{"seconds", left}});
    }
  }
  for (ConnId id : expired) {
    Connection* c = connection(id);
    if (!c) continue;
    log("token of " + c->identity.user + " on connection #" + std::to_string(id) + " expired");
    notify(*c, "TOKEN_EXPIRED", nlohmann::json::object());
    if (Room* room = roomOf(*c); room && memberOf(*c)) {
      c->joined = false;
      removeMember(*room, c->identity.user, kTokenExpiredReason);
    }
    c->authenticated = false;
    output_->closeConnection(id, kCloseTokenExpired, "token expired");
  }
}

void SignalHub::onText(ConnId id, std::string_view text) {
  Connection* c = connection(id);
  if (!c || !c->authenticated) return;
  wire::ReceivedEnvelope in;
  wire::EnvelopeError error = wire::DecodeEnvelope(text, &in);
  if (error != wire::EnvelopeError::kNone) {
    const char* reason =
        error == wire::EnvelopeError::kNotObject ? "message is not a JSON object" : "malformed JSON";
    log("connection #" + std::to_string(id) + " closed: " + reason + " (" +
        std::to_string(text.size()) + " bytes)");
    c->authenticated = false;  // nothing more is read from it
    output_->closeConnection(id, kCloseMalformed, reason);
    return;
  }
  const std::string counted = kCountedTypes.count(in.type) ? in.type : std::string("OTHER");
  c->received[counted]++;
  if (config_.verbose) {
    log("#" + std::to_string(id) + " " + c->identity.user + " -> " + counted +
        (in.to.empty() ? "" : " to=" + Bounded(in.to)) + " (" + std::to_string(text.size()) + " bytes)");
  }
  if (in.type.empty()) return replyError(*c, in, "bad_request", "missing type");
  if (in.payloadKind == wire::ReceivedEnvelope::Payload::kNotObject) return replyError(*c, in, "bad_request", "payload must be an object");

  if (in.type == "PING") {
    Room* room = roomOf(*c);
    nlohmann::json digest = nlohmann::json::object();
    if (room && room->callType == kGroup) {
      digest["roomEpoch"] = room->epoch;
      digest["roomVer"] = room->version;
    }
    return reply(*c, in, "PONG", digest);
  }
  if (in.type == "PONG") return;  // an answer to nothing we asked
  if (in.type == "JOIN" || in.type == "AUTH") c->greeted = true;
  if (in.type == "JOIN") return handleJoin(*c, in);
  if (in.type == "LEAVE") return handleLeave(*c, in);
  if (in.type == "AUTH") return handleAuth(*c, in);
  if (in.type == "ROOM_SYNC") return handleRoomSync(*c, in);
  if (in.type == "ADMIN_ACK") return handleAdminAck(*c, in);
  if (in.type == "KICK") return handleKick(*c, in);
  if (kRelayedTypes.count(in.type)) return handleRelay(*c, in);
  replyError(*c, in, "unsupported_type", "the server does not accept " + Bounded(in.type));
}

// ---- replies ---------------------------------------------------------------

bool SignalHub::repliesWithheld(const Connection& c, const std::string& requestType) const {
  auto it = withheld_.find(UserKey{c.identity.vhost, c.identity.channel, c.identity.user});
  if (it == withheld_.end()) return false;
  return it->second.empty() || it->second.count(requestType) > 0;
}

void SignalHub::reply(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view type,
                      const nlohmann::json& payload) {
  replyAround(c, in, type, DumpJson(payload));
}

void SignalHub::replyAround(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view type,
                            std::string_view payloadText) {
  if (repliesWithheld(c, in.type)) {
    log("reply " + std::string(type) + " to " + c.identity.user + " withheld (" + Bounded(in.type) +
        " seq=" + std::to_string(in.seq) + ")");
    return;
  }
  Room* room = findRoom(c.identity.vhost, c.identity.channel);
  EnvelopeHead head = room ? HeadOf(*room)
                           : EnvelopeHead{c.identity.vhost, c.identity.channel,
                                          in.callType >= 0 ? in.callType : 0};
  output_->sendText(c.id, BuildEnvelopeAround(head, type, in.seq, "", c.identity.user, payloadText));
}

void SignalHub::replyError(const Connection& c, const wire::ReceivedEnvelope& in, std::string_view code,
                           std::string_view message) {
  if (config_.verbose) log("ERROR " + std::string(code) + " to " + c.identity.user + " for " + Bounded(in.type));
  reply(c, in, "ERROR", nlohmann::json{{"code", std::string(code)}, {"message", std::string(message)}});
}

void SignalHub::notify(const Connection& c, std::string_view type, const nlohmann::json& payload) {
  Room* room = findRoom(c.identity.vhost, c.identity.channel);
  EnvelopeHead head = room ? HeadOf(*room) : EnvelopeHead{c.identity.vhost, c.identity.channel, 0};
  output_->sendText(c.id, BuildEnvelope(head, type, 0, "", c.identity.user, payload));
}

void SignalHub::sendTo(const Room& room, const Member& member, std::string_view type, int64_t seq,
                       std::string_view from, const nlohmann::json& payload) {
  if (!member.live()) return;
  output_->sendText(member.conn, BuildEnvelope(HeadOf(room), type, seq, from, member.userId, payload));
}

void SignalHub::sendToMembers(const Room& room, const std::vector<const Member*>& members,
                              std::string_view type, std::string_view from, const nlohmann::json& payload) {
  std::vector<ConnId> ids;
  for (const Member* m : members) {
    if (m->live()) ids.push_back(m->conn);
  }
  if (ids.empty()) return;
  output_->sendToMany(ids, BuildEnvelope(HeadOf(room), type, 0, from, "", payload));
}

nlohmann::json SignalHub::turnObject() const {
  return nlohmann::json{{"uris", config_.turn.uris},
                        {"username", config_.turn.username},
                        {"credential", config_.turn.credential}};
}

// ---- join and leave --------------------------------------------------------

void SignalHub::handleJoin(Connection& c, const wire::ReceivedEnvelope& in) {
  auto fault = joinFaults_.find(UserKey{c.identity.vhost, c.identity.channel, c.identity.user});
  if (fault != joinFaults_.end()) {
    const auto [code, message] = fault->second;
    joinFaults_.erase(fault);
    log("admin fault: JOIN of " + c.identity.user + " refused with " + code);
    return replyError(c, in, code, message);
  }
  if (c.joined) {
    Room* room = roomOf(c);
    Member* self = memberOf(c);
    if (room && self) return sendJoinOk(c, in, *room, *self, "ALREADY_JOINED");
    c.joined = false;
  }
  if (auto removed = removedUntil_.find(UserKey{c.identity.vhost, c.identity.channel, c.identity.user});
      removed != removedUntil_.end()) {
    if (removed->second > wire::UnixMillisNow()) {
      log(c.identity.user + " refused: removed from " + c.identity.vhost + "/" + c.identity.channel);
      return replyError(c, in, "forbidden", "removed from this room; try again later");
    }
    removedUntil_.erase(removed);
  }
  const wire::JoinToken& id = c.identity;
  if ((!in.vhost.empty() && in.vhost != id.vhost) ||
      (!in.channelName.empty() && in.channelName != id.channel)) {
    return replyError(c, in, "forbidden", "the token is for another channel");
  }
  if (!IsKnownCallType(in.callType)) return replyError(c, in, "bad_request", "unknown callType");

  Room* existingRoom = findRoom(id.vhost, id.channel);
  if (existingRoom && existingRoom->callType != in.callType) {
    return replyError(c, in, "call_type_mismatch", "the channel holds a call of another type");
  }
  auto syncOffer = in.payload.find("roomSync");
  bool roomSync = in.callType == kGroup && syncOffer != in.payload.end() &&
                  syncOffer->is_number_integer() && syncOffer->get<int64_t>() == kRoomSyncVersion;

  if (existingRoom) {
    auto seat = existingRoom->members.find(id.user);
    if (seat != existingRoom->members.end()) {
      Member& m = seat->second;
      if (m.live() && m.conn != c.id) {
        if (Connection* old = connection(m.conn)) {
          old->joined = false;
          output_->closeConnection(old->id, kCloseReplaced, "replaced by a newer connection");
        }
      }
      m.conn = c.id;
      m.seatExpiresAtMs = 0;
      m.connectionId = c.connectionId;
      m.mediaExpire = c.identity.expire;
      m.roomSync = roomSync;
      DescriptorChanged(*existingRoom, m);
      c.joined = true;
      log(id.user + " rejoined " + id.vhost + "/" + id.channel + " on connection #" + std::to_string(c.id));
      sendJoinOk(c, in, *existingRoom, m, "REPLACED");
      return announceJoin(*existingRoom, m, /*fresh=*/false);
    }
  }

  Room& room = existingRoom ? *existingRoom : rooms_[RoomKey{id.vhost, id.channel}];
  if (!existingRoom) {
    room.vhost = id.vhost;
    room.channel = id.channel;
    room.callType = in.callType;
    room.epoch = NewEpoch();
    if (room.callType == kGroup) {
      room.mediaUrl = config_.mediaUrl;
      room.mediaTokenKey = config_.mediaTokenKey;
    }
  }
  size_t limit = room.callType == kOneToOne ? kOneToOneLimit
                 : room.callType == kMesh   ? static_cast<size_t>(config_.meshLimit)
                                            : static_cast<size_t>(config_.roomLimit);
  if (room.members.size() >= limit) {
    log(id.user + " refused: " + id.vhost + "/" + id.channel + " is full");
    replyError(c, in, "call_full", "Room is full");
    if (room.members.empty()) rooms_.erase(RoomKey{id.vhost, id.channel});
    return;
  }
  if (PublishRefused(room, id.user, in.payload, config_.publishLimit)) {
    log(id.user + " refused to publish: " + id.vhost + "/" + id.channel + " has " +
        std::to_string(config_.publishLimit) + " publishers");
    return replyError(c, in, "publish_full", "the room's publishers are at the limit");
  }

  Member m;
  m.userId = id.user;
  m.conn = c.id;
  m.connectionId = c.connectionId;
  m.mediaExpire = c.identity.expire;
  m.presenceVer = ++room.presenceCounters[id.user];
  m.roomSync = roomSync;
  m.publishAudioAllowed = id.interactive;
  m.publishVideoAllowed = id.interactive;
  if (room.callType == kOneToOne) {
    bool callerTaken = std::any_of(room.members.begin(), room.members.end(),
                                   [](const auto& entry) { return entry.second.role == "CALLER"; });
    m.role = callerTaken ? "CALLEE" : "CALLER";
  } else {
    m.role = "PARTICIPANT";
  }
  if (room.callType == kGroup) {
    ++room.version;
    nlohmann::json announced = nlohmann::json::object();
    for (const char* key : {"lowStream", "publishing"}) {
      if (auto it = in.payload.find(key); it != in.payload.end()) announced[key] = *it;
    }
    ApplyControl(announced, room.version, &m.media);
    m.media.routeVer = room.version;
  }
  Member& self = room.members[id.user] = std::move(m);
  c.joined = true;
  log(id.user + " joined " + id.vhost + "/" + id.channel + " (callType " +
      std::to_string(room.callType) + ", " + std::to_string(room.members.size()) + " members)");
  sendJoinOk(c, in, room, self, "JOINED");
  announceJoin(room, self, /*fresh=*/true);
}

void SignalHub::sendJoinOk(const Connection& c, const wire::ReceivedEnvelope& in, const Room& room,
                           const Member& self, const std::string& joinStatus) {
  int limit = room.callType == kOneToOne ? kOneToOneLimit
              : room.callType == kMesh   ? config_.meshLimit
                                         : config_.roomLimit;
  bool v2 = room.callType == kGroup && self.roomSync;
  nlohmann::json payload = {
      {"role", self.role},
      {"channelId", room.channel},
      {"userId", self.userId},
      {"connectionId", self.connectionId},
      {"maxParticipants", limit},
      {"joinStatus", joinStatus},
      {"participants", nlohmann::json::array()},
      {"publishAudioAllowed", self.publishAudioAllowed},
      {"publishVideoAllowed", self.publishVideoAllowed},
  };
  if (config_.idleTimeoutSeconds > 0) payload["idleTimeoutSeconds"] = config_.idleTimeoutSeconds;
  if (room.callType == kGroup) {
    payload["features"] = nlohmann::json{{"publishLimit", config_.publishLimit}};
    if (!room.mediaUrl.empty()) {
      const std::string stream = MediaStreamName(room.channel, self.userId);
      if (!stream.empty()) {
        payload["publishUrl"] = MediaPublishUrl(room.mediaUrl, stream, c.identity, config_.mediaTokenKey);
      }
    }
    if (v2) {
      payload["roomSync"] = kRoomSyncVersion;
      payload["roomEpoch"] = room.epoch;
      payload["roomVer"] = room.version;
    }
  }
  if (room.callType == kMesh && config_.turn.configured()) payload["turn"] = turnObject();
  // The descriptors are the large part: their texts are cached per member.
  replyAround(c, in, "JOIN_OK",
              ReplaceMemberValue(DumpJson(payload), "participants", "[]",
                                 DescriptorListText(room, self.userId, v2)));
}

void SignalHub::sendReadyPair(const Room& room) {
  std::vector<const Member*> live;
  for (const auto& [user, member] : room.members) {
    if (member.live()) live.push_back(&member);
  }
  if (live.size() != 2) return;
  for (int i = 0; i < 2; ++i) {
    const Member& self = *live[i];
    const Member& peer = *live[1 - i];
    nlohmann::json payload = {{"role", self.role}, {"peerId", peer.userId}};
    if (peer.media.audioEnabled) payload["peerAudioEnabled"] = *peer.media.audioEnabled;
    if (peer.media.videoEnabled) payload["peerVideoEnabled"] = *peer.media.videoEnabled;
    if (peer.media.videoSource) payload["peerVideoSource"] = *peer.media.videoSource;
    if (config_.turn.configured()) payload["turn"] = turnObject();
    sendTo(room, self, "READY", 0, "", payload);
  }
}

void SignalHub::announceJoin(Room& room, const Member& joiner, bool fresh) {
  switch (room.callType) {
    case kOneToOne:
      sendReadyPair(room);
      return;
    case kMesh: {
      std::vector<const Member*> others;
      for (const auto& [user, member] : room.members) {
        if (user != joiner.userId) others.push_back(&member);
      }
      return sendToMembers(room, others, "JOIN", joiner.userId, LegacyDescriptor(room, joiner));
    }
    case kGroup: {
      if (!fresh) return;  // same presence, same descriptor: nothing changed for the others
      nlohmann::json event = V2Descriptor(room, joiner);
      event["type"] = "JOIN";
      event["ver"] = room.version;
      // The joiner's JOIN_OK already carries this version.
      broadcastRoomEvent(room, event, joiner.userId);
      std::vector<const Member*> legacy;
      for (const auto& [user, member] : room.members) {
        if (user != joiner.userId && !member.roomSync) legacy.push_back(&member);
      }
      return sendToMembers(room, legacy, "JOIN", joiner.userId, LegacyDescriptor(room, joiner));
    }
  }
}

void SignalHub::broadcastRoomEvent(Room& room, const nlohmann::json& event, const std::string& except) {
  nlohmann::json payload = {{"roomEpoch", room.epoch}, {"events", nlohmann::json::array({event})}};
  std::vector<const Member*> followers;
  for (const auto& [user, member] : room.members) {
    if (user == except || !member.roomSync) continue;
    if (updatesWithheld(room, user)) {
      log("ROOM_UPDATE ver=" + std::to_string(room.version) + " to " + user + " withheld");
      continue;
    }
    followers.push_back(&member);
  }
  sendToMembers(room, followers, "ROOM_UPDATE", "", payload);
}

bool SignalHub::updatesWithheld(const Room& room, const std::string& userId) const {
  auto it = withheld_.find(UserKey{room.vhost, room.channel, userId});
  return it != withheld_.end() && it->second.count(kRoomUpdateType) > 0;
}

void SignalHub::handleLeave(Connection& c, const wire::ReceivedEnvelope& in) {
  reply(c, in, "MESSAGE_ACK", nlohmann::json::object());
  Room* room = roomOf(c);
  Member* self = memberOf(c);
  c.joined = false;
  if (!room || !self) return;
  std::string reason = kDefaultLeaveReason;
  if (auto it = in.payload.find("reason");
      it != in.payload.end() && it->is_string() && !it->get<std::string>().empty() &&
      it->get<std::string>().size() <= kMaxReasonBytes) {
    reason = it->get<std::string>();
  }
  log(c.identity.user + " left " + room->vhost + "/" + room->channel);
  removeMember(*room, c.identity.user, reason);
}

void SignalHub::removeMember(Room& room, const std::string& userId, const std::string& reason) {
  auto it = room.members.find(userId);
  if (it == room.members.end()) return;
  int64_t presenceVer = it->second.presenceVer;
  room.members.erase(it);
  nlohmann::json leave = {{"reason", reason}};
  if (room.callType == kGroup) {
    ++room.version;
    nlohmann::json event = {{"type", "LEAVE"}, {"ver", room.version}, {"userId", userId},
                            {"presenceVer", presenceVer}, {"reason", reason}};
    broadcastRoomEvent(room, event, "");
  }
  std::vector<const Member*> told;
  for (const auto& [user, member] : room.members) {
    if (room.callType != kGroup || !member.roomSync) told.push_back(&member);
  }
  sendToMembers(room, told, "LEAVE", userId, leave);
  if (room.members.empty()) rooms_.erase(RoomKey{room.vhost, room.channel});
}

// The room's owner (HubConfig::roomOwnerUser) removes another member: a host
// gives up the seat of a member that never paired. The member is told
// (FORCE_LEAVE, empty `from`), its connections are closed with 4403, the
// others see it leave with "KICKED", and it may not join the room again for
// a while, so that a client that ignores the order cannot take the seat back
// at once.
void SignalHub::handleKick(Connection& c, const wire::ReceivedEnvelope& in) {
  Room* room = roomOf(c);
  Member* self = memberOf(c);
  if (!room || !self) return replyError(c, in, "not_joined", "join the channel first");
  if (config_.roomOwnerUser.empty() || self->userId != config_.roomOwnerUser) {
    return replyError(c, in, "forbidden", "only the room's owner may remove members");
  }
  if (in.to.empty() || in.to == self->userId) return replyError(c, in, "bad_request", "name another member");
  if (room->members.find(in.to) == room->members.end()) {
    return replyError(c, in, "user_offline", Bounded(in.to) + " is not in the room");
  }
  const std::string user = in.to;
  const UserKey key{room->vhost, room->channel, user};
  if (removedUntil_.size() < kMaxFaultEntries || removedUntil_.count(key)) {
    removedUntil_[key] = wire::UnixMillisNow() + kRemovedRejoinSeconds * 1000;
  }
  log(self->userId + " removed " + user + " from " + room->vhost + "/" + room->channel);
  for (auto& [id, other] : connections_) {
    if (other.identity.vhost != key.vhost || other.identity.channel != key.channel || other.identity.user != user) {
      continue;
    }
    notify(other, "FORCE_LEAVE", nlohmann::json{{"reason", kKickedReason}});
    other.joined = false;
    output_->closeConnection(id, kCloseRemoved, "removed from the room");
  }
  reply(c, in, "MESSAGE_ACK", nlohmann::json::object());
  removeMember(*room, user, kKickedReason);
}

// ---- other requests --------------------------------------------------------

void SignalHub::handleAuth(Connection& c, const wire::ReceivedEnvelope& in) {
  auto it = in.payload.find("token");
  std::string token = it != in.payload.end() && it->is_string() ? it->get<std::string>() : "";
  wire::JoinToken renewed;
  wire::JoinTokenCheck check = wire::VerifyJoinToken(token, config_.tokenKey, wire::UnixSecondsNow(), &renewed);
  if (check != wire::JoinTokenCheck::kOk) {
    return replyError(c, in, check == wire::JoinTokenCheck::kExpired ? "token_expired" : "invalid_token",
                      RefusalReason(check));
  }
  if (renewed.vhost != c.identity.vhost || renewed.channel != c.identity.channel ||
      renewed.user != c.identity.user) {
    return replyError(c, in, "forbidden", "the token is for another user or channel");
  }
  c.identity.expire = renewed.expire;
  c.expiryWarned = false;
  reply(c, in, "AUTH_OK", nlohmann::json{{"expire", renewed.expire}});
}

void SignalHub::handleRoomSync(Connection& c, const wire::ReceivedEnvelope& in) {
  Room* room = roomOf(c);
  if (!room || room->callType != kGroup) {
    return replyError(c, in, "not_supported", "room synchronisation needs a GROUP room");
  }
  replyAround(c, in, "ROOM_SNAPSHOT", SnapshotPayloadText(*room));
}

void SignalHub::handleAdminAck(Connection& c, const wire::ReceivedEnvelope& in) {
  if (Member* self = memberOf(c)) {
    nlohmann::json ack = nlohmann::json::object();
    for (const char* key : {"commandId", "result", "publishAudioAllowed", "publishVideoAllowed"}) {
      auto it = in.payload.find(key);
      if (it == in.payload.end()) continue;
      if (it->is_string() && it->get_ref<const std::string&>().size() > config_.maxDescriptorBytes) {
        return replyError(c, in, "bad_request",
                          std::string(key) + " is longer than " + std::to_string(config_.maxDescriptorBytes) +
                              " bytes");
      }
      if (it->is_string() || it->is_boolean()) ack[key] = *it;
    }
    // Command ids and results are no secrets; tests follow acknowledgements here.
    auto text = [&ack](const char* key) {
      auto it = ack.find(key);
      if (it == ack.end()) return std::string("-");
      return it->is_string() ? it->get<std::string>() : std::string(it->get<bool>() ? "1" : "0");
    };
    log("ADMIN_ACK from " + self->userId + ": commandId=" + text("commandId") +
        " result=" + text("result") + " audio=" + text("publishAudioAllowed") +
        " video=" + text("publishVideoAllowed"));
    self->lastAdminAck = std::move(ack);
  }
  reply(c, in, "MESSAGE_ACK", nlohmann::json::object());
}

void SignalHub::handleRelay(Connection& c, const wire::ReceivedEnvelope& in) {
  Room* room = roomOf(c);
  Member* self = memberOf(c);
  if (!room || !self) return replyError(c, in, "not_joined", "join the channel first");
  if (in.type == "CONTROL") {
    if (std::string key = OversizedDescriptor(in.payload, config_.maxDescriptorBytes); !key.empty()) {
      return replyError(c, in, "bad_request",
                        key + " is longer than " + std::to_string(config_.maxDescriptorBytes) + " bytes");
    }
    if (PublishRefused(*room, self->userId, in.payload, config_.publishLimit)) {
      log(self->userId + " refused to publish: " + room->vhost + "/" + room->channel + " has " +
          std::to_string(config_.publishLimit) + " publishers");
      return replyError(c, in, "publish_full", "the room's publishers are at the limit");
    }
  }

  std::vector<const Member*> targets;
  if (!in.to.empty()) {
    if (in.to == self->userId) return replyError(c, in, "bad_request", "a message to oneself");
    auto target = room->members.find(in.to);
    if (target == room->members.end() || !target->second.live()) {
      return replyError(c, in, "user_offline", Bounded(in.to) + " is not connected");
    }
    targets.push_back(&target->second);
  } else if (in.type == "CONTROL" || in.type == "MESSAGE") {
    for (const auto& [user, member] : room->members) {
      if (user != self->userId && member.live()) targets.push_back(&member);
    }
  } else if (room->callType == kOneToOne) {
    for (const auto& [user, member] : room->members) {
      if (user != self->userId) targets.push_back(&member);
    }
    if (targets.empty() || !targets.front()->live()) {
      return replyError(c, in, "user_offline", "the peer is not connected");
    }
  } else {
    return replyError(c, in, "bad_request", in.type + " needs a target user");
  }

  if (in.type == "CONTROL") {
    std::vector<std::string> groups = ApplyControl(in.payload, room->version + 1, &self->media);
    if (!groups.empty()) DescriptorChanged(*room, *self);
    if (room->callType == kGroup && !groups.empty()) {
      ++room->version;
      nlohmann::json event = StateEventMembers(*self, groups);
      event["type"] = "STATE";
      event["ver"] = room->version;
      event["userId"] = self->userId;
      event["presenceVer"] = self->presenceVer;
      event["groups"] = groups;
      // The changing member too: every follower sees every version in order.
      broadcastRoomEvent(*room, event, "");
    }
  }

  // Without `to`, OFFER, ANSWER, ICE and BYE go to the ONE_TO_ONE peer by
  // name; everything else is one text for every target, serialised once.
  const bool addressedPerTarget = in.to.empty() && in.type != "MESSAGE" && in.type != "CONTROL";
  std::vector<ConnId> sharing;
  for (const Member* target : targets) {
    // Room-model members learn of state changes through ROOM_UPDATE.
    if (in.type == "CONTROL" && room->callType == kGroup && target->roomSync && in.to.empty()) continue;
    const std::string& to = addressedPerTarget ? target->userId : in.to;
    UserKey key{room->vhost, room->channel, target->userId};
    if (heldRelays_.count(key)) {
      hold(key, BuildEnvelope(HeadOf(*room), in.type, 0, self->userId, to, in.payload));
    } else if (addressedPerTarget) {
      output_->sendText(target->conn, BuildEnvelope(HeadOf(*room), in.type, 0, self->userId, to, in.payload));
    } else {
      sharing.push_back(target->conn);
    }
  }
  if (!sharing.empty()) {
    output_->sendToMany(sharing, BuildEnvelope(HeadOf(*room), in.type, 0, self->userId, in.to, in.payload));
  }
  reply(c, in, "MESSAGE_ACK", nlohmann::json::object());
}

// ---- admin -----------------------------------------------------------------

nlohmann::json SignalHub::listRooms() const {
  nlohmann::json rooms = nlohmann::json::array();
  for (const auto& [key, room] : rooms_) {
    nlohmann::json members = nlohmann::json::array();
    for (const auto& [user, m] : room.members) {
      members.push_back({{"userId", user},
                         {"role", m.role},
                         {"connected", m.live()},
                         {"connectionId", m.connectionId},
                         {"presenceVer", m.presenceVer},
                         {"roomSync", m.roomSync},
                         {"publishAudioAllowed", m.publishAudioAllowed},
                         {"publishVideoAllowed", m.publishVideoAllowed},
                         {"lastAdminAck", m.lastAdminAck}});
    }
    rooms.push_back({{"vhost", room.vhost},
                     {"channel", room.channel},
                     {"callType", room.callType},
                     {"roomEpoch", room.epoch},
                     {"roomVer", room.version},
                     {"members", std::move(members)}});
  }
  return nlohmann::json{{"rooms", std::move(rooms)}};
}

nlohmann::json SignalHub::listConnections() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, c] : connections_) {
    list.push_back({{"id", id},
                    {"vhost", c.identity.vhost},
                    {"channel", c.identity.channel},
                    {"userId", c.identity.user},
                    {"authenticated", c.authenticated},
                    {"joined", c.joined},
                    {"received", c.received}});
  }
  return nlohmann::json{{"connections", std::move(list)}};
}

int SignalHub::sendServerMessage(const UserKey& target, const std::string& type,
                                 const nlohmann::json& payload) {
  Room* room = findRoom(target.vhost, target.channel);
  EnvelopeHead head = room ? HeadOf(*room) : EnvelopeHead{target.vhost, target.channel, 0};
  auto apply = [&](Member& m) {
    if (type != "ADMIN_CONTROL") return;
    if (auto it = payload.find("publishAudioAllowed"); it != payload.end() && it->is_boolean()) {
      m.publishAudioAllowed = it->get<bool>();
    }
    if (auto it = payload.find("publishVideoAllowed"); it != payload.end() && it->is_boolean()) {
      m.publishVideoAllowed = it->get<bool>();
    }
  };
  int delivered = 0;
  if (target.user.empty()) {
    if (!room) return 0;
    std::vector<ConnId> ids;
    for (auto& [user, member] : room->members) {
      apply(member);
      if (member.live()) ids.push_back(member.conn);
    }
    if (!ids.empty()) output_->sendToMany(ids, BuildEnvelope(head, type, 0, "", "", payload));
    delivered = static_cast<int>(ids.size());
  } else {
    if (room) {
      if (auto it = room->members.find(target.user); it != room->members.end()) apply(it->second);
    }
    for (const auto& [id, c] : connections_) {
      if (!c.authenticated || c.identity.vhost != target.vhost ||
          c.identity.channel != target.channel || c.identity.user != target.user) {
        continue;
      }
      output_->sendText(id, BuildEnvelope(head, type, 0, "", target.user, payload));
      ++delivered;
    }
  }
  log("admin " + type + " to " + target.vhost + "/" + target.channel + "/" +
      (target.user.empty() ? "*" : target.user) + ": " + std::to_string(delivered) + " delivered");
  return delivered;
}

int SignalHub::closeUser(const UserKey& target, int code, const std::string& reason) {
  int closed = 0;
  for (const auto& [id, c] : connections_) {
    if (c.identity.vhost == target.vhost && c.identity.channel == target.channel &&
        c.identity.user == target.user) {
      output_->closeConnection(id, code, reason);
      ++closed;
    }
  }
  log("admin close " + std::to_string(code) + " for " + target.user + ": " + std::to_string(closed));
  return closed;
}

bool SignalHub::withholdReplies(const UserKey& target, std::set<std::string> types) {
  if (withheld_.size() >= kMaxFaultEntries && !withheld_.count(target)) return false;
  log("admin: withholding replies to " + target.user);
  withheld_[target] = std::move(types);
  return true;
}

void SignalHub::releaseReplies(const UserKey& target) {
  log("admin: releasing replies to " + target.user);
  withheld_.erase(target);
}

bool SignalHub::failNextJoin(const UserKey& target, const std::string& code,
                             const std::string& message) {
  if (joinFaults_.size() >= kMaxFaultEntries && !joinFaults_.count(target)) return false;
  log("admin: next JOIN of " + target.user + " fails with " + code);
  joinFaults_[target] = {code, message};
  return true;
}

bool SignalHub::IsRelayType(std::string_view type) {
  return type == "OFFER" || type == "ANSWER" || type == "ICE" || type == "BYE" ||
         type == "MESSAGE" || type == "CONTROL";
}

int SignalHub::injectRelay(const UserKey& target, const std::string& type,
                           const std::string& from, const nlohmann::json& payload) {
  Room* room = findRoom(target.vhost, target.channel);
  EnvelopeHead head = room ? HeadOf(*room) : EnvelopeHead{target.vhost, target.channel, 0};
  int delivered = 0;
  for (const auto& [id, c] : connections_) {
    if (!c.authenticated || c.identity.vhost != target.vhost ||
        c.identity.channel != target.channel || c.identity.user != target.user) {
      continue;
    }
    output_->sendText(id, BuildEnvelope(head, type, 0, from, target.user, payload));
    ++delivered;
  }
  log("admin fault: " + type + " from " + from + " injected to " + target.user + ": " +
      std::to_string(delivered) + " delivered");
  return delivered;
}

bool SignalHub::holdRelays(const UserKey& target) {
  if (heldRelays_.size() >= kMaxFaultEntries && !heldRelays_.count(target)) return false;
  log("admin fault: holding relays to " + target.user);
  heldRelays_.try_emplace(target);
  return true;
}

void SignalHub::hold(const UserKey& target, std::string text) {
  std::vector<std::string>& queue = heldRelays_[target];
  // The total is shared by every shard: counted only when it stays in bounds.
  size_t total = heldRelayBytes_->load();
  bool fits = queue.size() < kMaxHeldRelaysPerUser;
  while (fits) {
    fits = total + text.size() <= kMaxHeldRelayBytes;
    if (fits && heldRelayBytes_->compare_exchange_weak(total, total + text.size())) break;
  }
  if (!fits) {
    log("held relay to " + target.user + " dropped: " + std::to_string(queue.size()) + " held, " +
        std::to_string(total) + " bytes in all");
    return;
  }
  queue.push_back(std::move(text));
}

int SignalHub::releaseRelays(const UserKey& target) {
  auto held = heldRelays_.find(target);
  if (held == heldRelays_.end()) return 0;
  std::vector<std::string> texts = std::move(held->second);
  heldRelays_.erase(held);
  for (const std::string& text : texts) *heldRelayBytes_ -= text.size();
  Room* room = findRoom(target.vhost, target.channel);
  int released = 0;
  if (room) {
    if (auto it = room->members.find(target.user); it != room->members.end() && it->second.live()) {
      for (const std::string& text : texts) output_->sendText(it->second.conn, text);
      released = static_cast<int>(texts.size());
    }
  }
  log("admin: released " + std::to_string(released) + " held relays to " + target.user);
  return released;
}

void SignalHub::closeAll(int code, const std::string& reason) {
  for (const auto& [id, c] : connections_) output_->closeConnection(id, code, reason);
}

}  // namespace orvan::internal
