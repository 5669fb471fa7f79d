// Inbound signaling: decodes each envelope once, checks who sent it and for
// whom, does the work common to its type and calls the type's handler.
#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/sessions/channel_session.h"
#include "engine/dispatch/signaling_dispatcher_impl.h"
#include "engine/core/control_thread.h"
#include "engine/dispatch/admin_control.h"
#include "engine/dispatch/participants.h"
#include "engine/dispatch/remote_control.h"
#include "engine/dispatch/server_messages.h"
#include "engine/dispatch/turn_credential_store.h"
#include "engine/events/engine_events.h"
#include "engine/sessions/join_flow.h"
#include "engine/group_session_controller.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/roomsync/room_sync.h"
#include "engine/media/media_router.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;
using SessionPtr = IEngineContext::SessionPtr;

constexpr int64_t kRoomSyncVersion = 2;
constexpr char kUnknownError[] = "unknown error";

// One decoded inbound envelope.
struct Inbound {
  const std::string& type;
  const std::string& text;
  json& message;
  std::string from;
  json payload;
};

using RouteFn = void (*)(IEngineContext&, const SessionPtr&, Inbound&);

struct Route {
  std::string_view type;
  RouteFn run;
};

// Types only the server itself may send; a relayed copy (non-empty `from`)
// is someone speaking for the server.
constexpr std::array<std::string_view, 12> kServerOnlyTypes = {
    "ADMIN_CONTROL", "FORCE_LEAVE", "TOKEN_WILL_EXPIRE", "TOKEN_EXPIRED",
    "JOIN_OK",       "READY",       "ROOM_UPDATE",       "ROOM_SNAPSHOT",
    "ERROR",         "MESSAGE_ACK", "AUTH_OK",           "PONG"};

bool IsServerOnly(const std::string& type) {
  return std::find(kServerOnlyTypes.begin(), kServerOnlyTypes.end(), type) !=
         kServerOnlyTypes.end();
}

// The keys of a payload, for log lines that must not show its values.
std::string KeysOf(const json& payload) {
  if (!payload.is_object()) return std::string("(") + payload.type_name() + ")";
  std::string keys;
  for (const auto& [key, value] : payload.items()) {
    if (!keys.empty()) keys += ",";
    keys += key;
  }
  return keys;
}

// 1 or 0 for a JSON boolean, -1 otherwise.
int32_t TriState(const json& payload, const char* key) {
  if (!payload.is_object()) return -1;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

// ---- per-type work ----

void RouteAuthOk(IEngineContext&, const SessionPtr&, Inbound&) {
  RTC_LOG(LS_INFO) << "Auth OK (token renewed)";
}

void RouteJoinOk(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  session->setRoomSync(ChannelSession::RoomSync{});
  const json& payload = in.payload;
  const auto sync = payload.is_object() ? payload.find("roomSync") : payload.end();
  const bool offered = session->callType() == GROUP && payload.is_object() &&
                       sync != payload.end() && sync->is_number_integer() &&
                       jsonInt64(payload, "roomSync", 0) == kRoomSyncVersion;
  if (!offered) {
    engine.joinFlow().onJoinOk(session, in.text);
    return;
  }
  ChannelSession::RoomSync roomSync;
  roomSync.active = true;
  roomSync.epoch = safeString(payload, "roomEpoch", "");
  roomSync.version = jsonInt64(payload, "roomVer", 0);
  json& messagePayload = in.message["payload"];
  const auto participants = messagePayload.find("participants");
  if (participants != messagePayload.end() && participants->is_array()) {
    for (json& element : *participants) {
      const std::string userId = safeString(element, "userId", "");
      if (userId.empty() || userId == session->userId()) continue;
      roomSync.members[userId] = compactJson(element);
      element = legacyFromV2Descriptor(element);
    }
  }
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] 房间同步 v2: epoch=" << roomSync.epoch
                   << " ver=" << roomSync.version << " 成员 " << roomSync.members.size();
  session->setRoomSync(std::move(roomSync));
  engine.joinFlow().onJoinOk(session, compactJson(in.message));
}

void RouteRoomUpdate(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.roomSync().onRoomUpdate(session, in.payload);
}

void RouteRoomSnapshot(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.roomSync().onRoomSnapshot(session, in.payload);
}

void RoutePong(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.roomSync().onRoomDigest(session, in.payload);
}

void RouteReady(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  if (session->callType() == GROUP) {
    RTC_LOG(LS_INFO) << "Ignoring READY in GROUP mode";
    return;
  }
  const json& payload = in.payload;
  const std::string role = safeString(payload, "role", "");
  const std::string peerId = safeString(payload, "peerId", "");
  engine.turnStore().parseTurnCredentials(payload);
  json seed = json::object();
  if (payload.is_object()) {
    if (const auto it = payload.find("peerAudioEnabled"); it != payload.end()) {
      seed["audioEnabled"] = *it;
    }
    if (const auto it = payload.find("peerVideoEnabled"); it != payload.end()) {
      seed["videoEnabled"] = *it;
    }
    const std::string source = safeString(payload, "peerVideoSource", "");
    if (!source.empty()) seed["videoSource"] = source;
  }
  const bool seeded = !peerId.empty() && peerId != session->userId() && !seed.empty();
  if (seeded) engine.participants().seedRemoteMediaState(session, peerId, seed);
  engine.peers().onReady(session, role, peerId);
  if (seeded) engine.participants().announceSeededMediaState(session, peerId);
}

void RouteOffer(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  if (session->callType() == GROUP) {
    RTC_LOG(LS_INFO) << "Ignoring OFFER in GROUP mode";
    return;
  }
  // An SDP carries ICE passwords: its keys and length are logged, never its text.
  RTC_LOG(LS_INFO) << "OFFER raw payload keys: " << KeysOf(in.payload);
  const std::string sdp = safeString(in.payload, "sdp", "");
  RTC_LOG(LS_INFO) << "OFFER parsed sdp length: " << sdp.size();
  engine.peers().onOffer(session, in.from, sdp);
}

void RouteAnswer(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  if (session->callType() == GROUP) {
    RTC_LOG(LS_INFO) << "Ignoring ANSWER in GROUP mode";
    return;
  }
  engine.peers().onAnswer(session, in.from, safeString(in.payload, "sdp", ""));
}

void RouteIce(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  if (session->callType() == GROUP) {
    RTC_LOG(LS_INFO) << "Ignoring ICE in GROUP mode";
    return;
  }
  engine.peers().onIceCandidateReceived(session, in.from, compactJson(in.payload));
}

void AddGroupParticipant(IEngineContext& engine, const SessionPtr& session,
                         const std::string& userId, const json& payload) {
  Participant record;
  record.userId = userId;
  record.role = safeString(payload, "role", "");
  record.playUrl = safeString(payload, "playUrl", "");
  record.publishUrl = safeString(payload, "publishUrl", "");
  record.hostHeader = safeString(payload, "hostHeader", "");
  record.lowStream = TriState(payload, "lowStream");
  record.publishing = TriState(payload, "publishing");
  engine.participants().seedRemoteMediaState(session, userId, payload);
  // Play URLs carry signed access tokens: only their presence is logged.
  RTC_LOG(LS_INFO) << "Group JOIN from " << userId << ", playUrl="
                   << (record.playUrl.empty() ? "(none)" : "(set)")
                   << ", lowStream=" << record.lowStream << ", publishing=" << record.publishing;
  if (session->callSession()) {
    const auto known = session->callSession()->getParticipant(userId);
    const bool nowPublishing = record.publishing != 0;
    if (known && (known->publishing != 0) != nowPublishing) {
      engine.events().postEvent(session, [userId, nowPublishing](IEngineEventHandler* handler) {
        handler->onRemotePublishChanged(userId, nowPublishing);
      });
    }
    session->callSession()->addOrUpdateParticipant(record);
  }
  const auto group = session->group();
  if (group && !record.playUrl.empty()) {
    group->addParticipant(userId, record.playUrl, record.hostHeader, record.lowStream,
                          record.publishing);
    engine.media().applyRemoteMediaOptions(session);
    const auto renderer = session->remoteVideoRenderers().find(userId);
    if (renderer != session->remoteVideoRenderers().end()) {
      group->setParticipantRenderer(userId, renderer->second);
    }
  }
}

void RouteJoin(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  const std::string userId = safeString(in.payload, "userId", in.from);
  if (userId.empty() || userId == session->userId()) return;
  const CallType callType = session->callType();
  if (callType == MESH) {
    engine.peers().onMeshJoin(session, userId, in.payload);
    return;
  }
  if (callType == GROUP) AddGroupParticipant(engine, session, userId, in.payload);
  engine.participants().onUserJoined(session, userId);
  engine.participants().announceSeededMediaState(session, userId);
  if (!session->roomSync().active) engine.remoteControl().sendCameraState(session);
}

void RouteLeave(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  const int32_t reason = leaveReasonFromPayload(in.payload);
  if (in.from.empty() || in.from == session->userId()) return;
  engine.participants().onUserLeft(session, in.from, reason);
}

void RouteControl(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.remoteControl().onRemoteControl(session, in.from, compactJson(in.payload));
}

void RouteMessage(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  const std::string message = in.payload.value("message", std::string());
  const std::string ch = in.payload.value("ch", std::string());
  engine.serverMessages().onMessageReceived(session, in.from, message, ch);
}

void RouteAdminControl(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.adminControl().handleAdminControl(session, compactJson(in.payload));
}

void RouteForceLeave(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  engine.serverMessages().handleForceLeave(session, compactJson(in.payload));
}

void RouteTokenWillExpire(IEngineContext& engine, const SessionPtr& session,
                          Inbound& in) {
  engine.serverMessages().onTokenWillExpire(session, in.payload.value("seconds", int64_t{0}));
}

void RouteTokenExpired(IEngineContext& engine, const SessionPtr& session, Inbound&) {
  engine.serverMessages().onTokenExpired(session);
}

void RouteError(IEngineContext& engine, const SessionPtr& session, Inbound& in) {
  const json& payload = in.payload;
  const std::string message = payload.value("message", std::string(kUnknownError));
  const CallType callType = session->callType();
  if (callType == MESH && safeString(payload, "code", "") == "user_offline") {
    RTC_LOG(LS_WARNING) << "[Mesh] relay to an offline member dropped: " << message;
    return;
  }
  const std::string code = safeString(payload, "code", "");
  if (code == "publish_full" && callType == GROUP) {
    const int32_t state = session->publishState();
    if (state == PUBLISH_STATE_REQUESTED) {
      RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] 推流申请被拒(publish_full)";
      engine.adminControl().rejectPublish(session);
    } else {
      RTC_LOG(LS_WARNING) << "[" << session->connectionId()
                          << "] 过时的 publish_full,当前推流状态 " << state << ",忽略";
    }
    return;
  }
  engine.events().notifyError(session, code == "call_full" ? ERR_ROOM_FULL : ERR_SIGNALING_ERROR,
                     message);
}

constexpr Route kRoutes[] = {
    {"AUTH_OK", RouteAuthOk},
    {"JOIN_OK", RouteJoinOk},
    {"ROOM_UPDATE", RouteRoomUpdate},
    {"ROOM_SNAPSHOT", RouteRoomSnapshot},
    {"PONG", RoutePong},
    {"READY", RouteReady},
    {"OFFER", RouteOffer},
    {"ANSWER", RouteAnswer},
    {"ICE", RouteIce},
    {"JOIN", RouteJoin},
    {"LEAVE", RouteLeave},
    {"BYE", RouteLeave},
    {"CONTROL", RouteControl},
    {"MESSAGE", RouteMessage},
    {"ADMIN_CONTROL", RouteAdminControl},
    {"FORCE_LEAVE", RouteForceLeave},
    {"TOKEN_WILL_EXPIRE", RouteTokenWillExpire},
    {"TOKEN_EXPIRED", RouteTokenExpired},
    {"ERROR", RouteError},
};

const Route* FindRoute(const std::string& type) {
  for (const Route& route : kRoutes) {
    if (route.type == type) return &route;
  }
  return nullptr;
}

// Whether the session may act on this envelope: server commands only from
// the server, and nothing addressed to another user or another channel.
bool Accepts(const SessionPtr& session, const std::string& type, const json& message,
             const std::string& from) {
  if (!from.empty() && IsServerOnly(type)) {
    RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] Dropping " << type << " from "
                        << from << ": only the server sends it";
    return false;
  }
  const std::string to = safeString(message, "to", "");
  if (!to.empty() && to != session->userId()) {
    RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] Dropping " << type
                        << " addressed to another user";
    return false;
  }
  const std::string channel = safeString(message, "channelName", "");
  if (!channel.empty() && channel != session->channelId()) {
    RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] Dropping " << type
                        << " for another channel";
    return false;
  }
  return true;
}

}  // namespace

SignalingDispatcherImpl::SignalingDispatcherImpl(IEngineContext& context) : context_(context) {}

void SignalingDispatcherImpl::onSignalingMessage(const SessionPtr& session,
                                                 const std::string& type,
                                                 const std::string& text) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  try {
    json message = json::parse(text);
    if (!message.is_object()) {
      throw std::invalid_argument(std::string("the envelope is a JSON ") + message.type_name() +
                                  ", not an object");
    }
    Inbound in{type, text, message, message.value("from", std::string()), json::object()};
    if (const auto payload = message.find("payload"); payload != message.end()) {
      in.payload = *payload;
    }
    if (!Accepts(session, type, message, in.from)) return;
    const Route* route = FindRoute(type);
    if (route == nullptr) {
      RTC_LOG(LS_VERBOSE) << "Unhandled signaling message type: " << type;
      return;
    }
    route->run(context_, session, in);
  } catch (const json::parse_error& e) {
    // The library's text quotes the input around the fault; the input may
    // hold secrets, so only the position is logged.
    RTC_LOG(LS_ERROR) << "Failed to parse signaling message: not JSON (error " << e.id
                      << " at byte " << e.byte << ", length " << text.size() << ")";
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse signaling message: " << e.what();
  }
}

}  // namespace orvan
