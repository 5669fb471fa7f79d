// JOIN_OK: the server accepted the join. This is where a session becomes
// "in channel", takes the roster, starts its peer media and the application
// hears that it joined; a repeated JOIN_OK after a signaling reconnect
// refreshes the roster and leaves the media in place. A GROUP call gets its
// controller on the first JOIN_OK (sessions/group_call_setup.h).
#include "engine/sessions/join_acceptance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/core/control_thread.h"
#include "engine/dispatch/participants.h"
#include "engine/dispatch/publish_permissions.h"
#include "engine/dispatch/remote_control.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/dispatch/turn_credential_store.h"
#include "engine/group_session_controller.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/group_call_setup.h"
#include "engine/sessions/join_flow.h"
#include "engine/sessions/session_registry.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/media/media_router.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using SessionPtr = IJoinFlow::SessionPtr;
using json = nlohmann::json;

constexpr int64_t kMeshMaxParticipants = 6;
constexpr double kMinIdleTimeoutSeconds = 10;
constexpr double kMaxIdleTimeoutSeconds = 3600;
constexpr const char* kPermissionMembers[] = {"publishAudioAllowed", "publishVideoAllowed"};
// MESH joinStatus values that keep the peer connections of a repeated JOIN_OK.
constexpr char kJoinStatusReplaced[] = "REPLACED";
constexpr char kJoinStatusAlreadyJoined[] = "ALREADY_JOINED";
// onUserLeft's reason for a member missing from a repeated JOIN_OK's roster.
constexpr int32_t kLeaveReasonUnknown = 6;

// 1 or 0 for a JSON boolean, -1 otherwise.
int32_t TriState(const json& descriptor, const char* key) {
  if (!descriptor.is_object()) return -1;
  const auto it = descriptor.find(key);
  if (it == descriptor.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

std::string KeysOf(const json& payload) {
  std::string keys;
  for (const auto& [key, value] : payload.items()) {
    if (!keys.empty()) keys += ",";
    keys += key;
  }
  return keys;
}

// Everything that could stop the acceptance half-way is checked before
// anything is changed; throws with the reason.
void CheckAcceptable(const json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("payload is not an object");
  for (const char* member : kPermissionMembers) {
    const auto it = payload.find(member);
    if (it != payload.end() && !it->is_boolean()) {
      throw std::invalid_argument(std::string(member) + " is not a boolean");
    }
  }
}

}  // namespace

JoinAcceptance::JoinAcceptance(IEngineContext& context) : context_(context) {}

void JoinAcceptance::onJoinOk(const SessionPtr& session, const std::string& text) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  json payload;
  try {
    const json message = json::parse(text);
    payload = message.is_object() && message.contains("payload") ? message["payload"]
                                                                 : json::object();
    CheckAcceptable(payload);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse JOIN_OK: "
                      << (dynamic_cast<const json::parse_error*>(&e) ? "not JSON" : e.what());
    // Left alone the session would wait for an acceptance that never comes.
    context_.joinFlow().endSessionOnCtrl(session, IJoinFlow::SESSION_END_SIGNALING_LOST,
                                         ERR_SIGNALING_ERROR, "malformed JOIN_OK",
                                         ERR_SIGNALING_ERROR);
    return;
  }
  try {
    applyJoinOk(session, payload);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse JOIN_OK: " << e.what();
    // A half-applied acceptance would leave the session joined without its
    // roster, media or join event: end it, so the application sees a failure.
    context_.joinFlow().endSessionOnCtrl(session, IJoinFlow::SESSION_END_SIGNALING_LOST,
                                         ERR_SIGNALING_ERROR, "JOIN_OK could not be applied",
                                         ERR_SIGNALING_ERROR);
  }
}

void JoinAcceptance::applyJoinOk(const SessionPtr& session, const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  // Payload values (publish URL, TURN credential) may be secrets: keys only.
  RTC_LOG(LS_INFO) << "JOIN_OK raw payload keys: " << KeysOf(payload);
  const std::string role = safeString(payload, "role", "");
  const std::string channelId = safeString(payload, "channelId", session->channelId());
  const std::string publishUrl = safeString(payload, "publishUrl", "");
  const CallType callType = session->callType();
  const int64_t maxParticipants = jsonInt64(payload, "maxParticipants", 0);
  RTC_LOG(LS_INFO) << "Join OK: role=" << role << ", channel=" << channelId
                   << ", publishUrl=" << (publishUrl.empty() ? "(none)" : "(set)")
                   << ", callType=" << static_cast<int>(callType)
                   << ", maxParticipants=" << maxParticipants;
  if (callType == MESH && maxParticipants >= 1 && maxParticipants != kMeshMaxParticipants) {
    RTC_LOG(LS_WARNING) << "MESH 人数上限:服务端 " << maxParticipants << ",SDK "
                        << kMeshMaxParticipants << " —— 两边配置不一致";
  }

  const bool repeat = acceptJoin(session, payload, role);
  const std::set<std::string> previousRoster = rosterBeforeRepeat(session, repeat);
  session->ensureCallSession();
  session->callSession()->initialize(channelId, session->userId(), callType);
  session->callSession()->setLocalRole(role);
  if (!publishUrl.empty()) session->callSession()->setPublishUrl(publishUrl);

  if (callType == GROUP) GroupCallSetup(context_).applyPublishLimit(session, payload);
  if (callType == MESH) {
    session->clearMeshRoster();
    if (!repeat) session->clearMeshPeerStates();
    context_.turnStore().parseTurnCredentials(payload);
  }
  const std::set<std::string> currentRoster = applyJoinOkRoster(session, payload);

  if (callType != GROUP && !repeat && !context_.initializeWebRTC()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC";
    events().notifyError(session, ERR_INTERNAL_ERROR, "WebRTC initialization failed");
  }
  announceRoster(session, repeat, previousRoster, currentRoster);

  context_.startDurationTimer();
  if (callType != GROUP && !repeat) {
    context_.media().applyEffectiveLocalVideo(session);
    context_.media().applyEffectiveLocalAudio(session);
  }
  if (callType == MESH) {
    restartMeshPeers(session, payload, repeat);
    context_.peers().meshOfferToRoster(session);
  }
  if (callType == GROUP) {
    GroupCallSetup setup(context_);
    if (repeat) {
      setup.settlePublish(session);
      if (const auto group = session->group()) setup.addKnownParticipants(session, *group);
    } else {
      setup.setUp(session, payload);
    }
  }
  context_.remoteControl().sendCameraState(session);

  if (repeat) return;
  announceJoinSuccess(session, channelId);
}

bool JoinAcceptance::acceptJoin(const SessionPtr& session, const json& payload,
                              const std::string& role) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool repeat = context_.sessions().setInChannel(session, true);
  session->setJoining(false);
  session->setJoinAccepted(true);
  if (repeat) {
    RTC_LOG(LS_INFO) << "JOIN_OK after a signaling reconnect — refreshing roster and "
                        "permissions, leaving media in place";
  } else {
    session->setReadyPeer(std::string());
  }

  const auto idle = payload.find("idleTimeoutSeconds");
  if (idle != payload.end() && idle->is_number() && session->signaling()) {
    const double seconds = idle->get<double>();
    if (seconds > 0) {
      const double clamped = std::clamp(seconds, kMinIdleTimeoutSeconds, kMaxIdleTimeoutSeconds);
      const auto windowMs = static_cast<int64_t>(clamped * 1000);
      session->signaling()->setReconnectWindow(windowMs);
      RTC_LOG(LS_INFO) << "Signaling reconnect window " << windowMs
                       << "ms (idleTimeoutSeconds=" << seconds << ")";
    }
  }

  session->setRole(role);
  events().updateConnectionState(session, CONNECTION_STATE_CONNECTED, 0, "");
  context_.publishPermissions().handleJoinPermissions(session, payload.dump());
  return repeat;
}

std::set<std::string> JoinAcceptance::rosterBeforeRepeat(const SessionPtr& session,
                                                       bool repeat) const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::set<std::string> roster;
  if (!repeat) return roster;
  if (session->callSession()) {
    for (const Participant& participant : session->callSession()->getAllParticipants()) {
      roster.insert(participant.userId);
    }
  }
  for (const auto& [userId, connectionId] : session->meshRoster()) roster.insert(userId);
  return roster;
}

void JoinAcceptance::announceRoster(const SessionPtr& session, bool repeat,
                                  const std::set<std::string>& previousRoster,
                                  const std::set<std::string>& currentRoster) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  IParticipants& participants = context_.participants();
  if (!repeat) {
    for (const Participant& participant : session->callSession()->getAllParticipants()) {
      if (participant.userId.empty() || participant.userId == session->userId()) continue;
      participants.onUserJoined(session, participant.userId);
      participants.announceSeededMediaState(session, participant.userId);
    }
    return;
  }
  if (session->callType() != ONE_TO_ONE) {
    for (const std::string& userId : previousRoster) {
      if (currentRoster.count(userId) == 0) {
        participants.onUserLeft(session, userId, kLeaveReasonUnknown);
      }
    }
  }
  for (const std::string& userId : currentRoster) {
    if (previousRoster.count(userId) == 0) participants.onUserJoined(session, userId);
    participants.announceSeededMediaState(session, userId);
  }
}

void JoinAcceptance::restartMeshPeers(const SessionPtr& session, const json& payload,
                                    bool repeat) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!repeat) return;
  const std::string joinStatus = safeString(payload, "joinStatus", "");
  if (joinStatus != kJoinStatusReplaced && joinStatus != kJoinStatusAlreadyJoined) {
    RTC_LOG(LS_INFO) << "[Mesh] re-join as a new member (joinStatus=" << joinStatus
                     << "), rebuilding every PeerConnection";
    context_.peers().disposeAllPeerHolders();
    session->clearMeshPeerStates();
  }
  if (context_.webrtcInitialized()) context_.applyIceServers();
}

void JoinAcceptance::announceJoinSuccess(const SessionPtr& session, const std::string& channelId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (events().hasEventHandler(session)) {
    const std::string userId = session->userId();
    events().postEvent(session, [channelId, userId](IEngineEventHandler* handler) {
      handler->onJoinChannelSuccess(channelId, userId, 0);
    });
  }
  if (session->exchangePublishRefusedAtFirstJoin(false) && events().hasEventHandler(session)) {
    events().postEvent(session, [](IEngineEventHandler* handler) {
      handler->onPublishStateChanged(PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_LIMIT_REACHED);
    });
  }
}

std::set<std::string> JoinAcceptance::applyJoinOkRoster(const SessionPtr& session,
                                                      const json& payload) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::set<std::string> roster;
  const auto participants = payload.find("participants");
  if (participants == payload.end() || !participants->is_array()) return roster;
  const CallType callType = session->callType();
  const auto group = session->group();
  for (const json& descriptor : *participants) {
    Participant record;
    record.userId = safeString(descriptor, "userId", "");
    if (record.userId.empty() || record.userId == session->userId()) continue;
    record.role = safeString(descriptor, "role", "");
    record.playUrl = safeString(descriptor, "playUrl", "");
    record.publishUrl = safeString(descriptor, "publishUrl", "");
    record.hostHeader = safeString(descriptor, "hostHeader", "");
    record.lowStream = TriState(descriptor, "lowStream");
    record.publishing = TriState(descriptor, "publishing");
    roster.insert(record.userId);

    context_.participants().seedRemoteMediaState(session, record.userId, descriptor);
    const auto known = session->callSession()->getParticipant(record.userId);
    const bool publishing = record.publishing != 0;
    if (known && (known->publishing != 0) != publishing && events().hasEventHandler(session)) {
      const std::string userId = record.userId;
      events().postEvent(session, [userId, publishing](IEngineEventHandler* handler) {
        handler->onRemotePublishChanged(userId, publishing);
      });
    }
    session->callSession()->addOrUpdateParticipant(record);
    if (callType == MESH) {
      session->setMeshMember(record.userId, safeString(descriptor, "connectionId", ""));
    }
    if (group) {
      group->setParticipantLowStream(record.userId, record.lowStream);
      group->setParticipantPublishing(record.userId, publishing);
    }
    // Play URLs carry signed access tokens: only their presence is logged.
    RTC_LOG(LS_INFO) << "Existing participant: " << record.userId
                     << ", playUrl=" << (record.playUrl.empty() ? "(none)" : "(set)");
  }
  return roster;
}

}  // namespace orvan
