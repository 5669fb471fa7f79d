// TURN credentials handed out by signaling, and the publish permissions and
// publish state the server imposes on a session.
#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/group_session_controller.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kTurnMember[] = "turn";
constexpr char kAudioAllowedMember[] = "publishAudioAllowed";
constexpr char kVideoAllowedMember[] = "publishVideoAllowed";
constexpr char kJoinPermissionSource[] = "join";
constexpr char kAdminAckResult[] = "applied";

std::string StringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member as a boolean when present (a type error when it is not one),
// else `current`.
bool PermissionMember(const nlohmann::json& payload, const char* key, bool current) {
  if (!payload.is_object()) return current;
  const auto it = payload.find(key);
  return it == payload.end() ? current : it->get<bool>();
}

}  // namespace

void InteractiveEngineImpl::parseTurnCredentials(const nlohmann::json& payload) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!payload.is_object()) return;
  const auto turn = payload.find(kTurnMember);
  if (turn == payload.end() || !turn->is_object()) return;

  TurnCredentials fresh;
  if (const auto uris = turn->find("uris"); uris != turn->end() && uris->is_array()) {
    for (const nlohmann::json& uri : *uris) {
      if (uri.is_string()) fresh.uris.push_back(uri.get<std::string>());
    }
  }
  fresh.username = StringMember(*turn, "username");
  fresh.credential = StringMember(*turn, "credential");
  RTC_LOG(LS_INFO) << "TURN credentials received: " << fresh.uris.size()
                   << " URIs, username=" << fresh.username;
  std::lock_guard<std::mutex> lock(turnLock_);
  turnCredentials_ = std::move(fresh);
}

InteractiveEngineImpl::TurnCredentials InteractiveEngineImpl::turnCredentials() const {
  std::lock_guard<std::mutex> lock(turnLock_);
  return turnCredentials_;
}

void InteractiveEngineImpl::handleJoinPermissions(const SessionPtr& session,
                                                  const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!session) return;
  const nlohmann::json payload = nlohmann::json::parse(payloadText, nullptr, false);
  if (payload.is_discarded()) return;
  bool audio = true;
  bool video = true;
  session->withMedia([&](const ChannelSession::MediaState& media) {
    audio = PermissionMember(payload, kAudioAllowedMember, media.audioAllowed);
    video = PermissionMember(payload, kVideoAllowedMember, media.videoAllowed);
  });
  RTC_LOG(LS_INFO) << "[Admin] JOIN permission snapshot audioAllowed=" << (audio ? 1 : 0)
                   << " videoAllowed=" << (video ? 1 : 0);
  applyAdminPermission(session, audio, video, kJoinPermissionSource, false, std::string());
}

void InteractiveEngineImpl::applyAdminPermission(const SessionPtr& session, bool audioAllowed,
                                                 bool videoAllowed, const std::string& source,
                                                 bool acknowledge, const std::string& commandId) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!session) return;
  bool audioChanged = false;
  bool videoChanged = false;
  session->withMedia([&](ChannelSession::MediaState& media) {
    audioChanged = media.audioAllowed != audioAllowed;
    videoChanged = media.videoAllowed != videoAllowed;
    media.audioAllowed = audioAllowed;
    media.videoAllowed = videoAllowed;
  });
  if (audioChanged || videoChanged) {
    if (videoChanged) media().applyEffectiveLocalVideo(session);
    if (audioChanged) media().applyEffectiveLocalAudio(session);
    if (hasEventHandler(session)) {
      postEvent(session, [audioAllowed, videoAllowed, source](IEngineEventHandler* handler) {
        handler->onLocalPublishPermissionChanged(audioAllowed, videoAllowed, source);
      });
    }
  }
  if (acknowledge && session->signaling()) {
    session->signaling()->sendAdminAck(commandId, audioAllowed, videoAllowed, kAdminAckResult);
  }
}

void InteractiveEngineImpl::setPublishState(const SessionPtr& session, PublishState state,
                                            PublishStateReason reason) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!session) return;
  if (const auto group = session->group()) {
    group->setPublishGateOpen(state == PUBLISH_STATE_PUBLISHING);
  }
  const int32_t old = session->exchangePublishState(state);
  if (old == state) return;
  RTC_LOG(LS_WARNING) << "[" << session->connectionId() << "] 推流状态 " << old << " -> "
                      << static_cast<int32_t>(state) << " reason=" << static_cast<int32_t>(reason);
  if (!hasEventHandler(session)) return;
  postEvent(session, [state, reason](IEngineEventHandler* handler) {
    handler->onPublishStateChanged(state, reason);
  });
}

}  // namespace orvan
