// The publish permissions the server imposes on a session: JOIN_OK's
// snapshot and ADMIN_CONTROL's changes.
#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/dispatch/publish_permissions_impl.h"
#include "engine/core/control_thread.h"
#include "engine/media/media_router.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kAudioAllowedMember[] = "publishAudioAllowed";
constexpr char kVideoAllowedMember[] = "publishVideoAllowed";
constexpr char kJoinPermissionSource[] = "join";
constexpr char kAdminAckResult[] = "applied";

// The member as a boolean when present (a type error when it is not one),
// else `current`.
bool PermissionMember(const nlohmann::json& payload, const char* key, bool current) {
  if (!payload.is_object()) return current;
  const auto it = payload.find(key);
  return it == payload.end() ? current : it->get<bool>();
}

}  // namespace

PublishPermissionsImpl::PublishPermissionsImpl(IEngineContext& context) : context_(context) {}

void PublishPermissionsImpl::handleJoinPermissions(const SessionPtr& session,
                                                   const std::string& payloadText) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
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

void PublishPermissionsImpl::applyAdminPermission(const SessionPtr& session, bool audioAllowed,
                                                  bool videoAllowed, const std::string& source,
                                                  bool acknowledge, const std::string& commandId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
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
    if (videoChanged) context_.media().applyEffectiveLocalVideo(session);
    if (audioChanged) context_.media().applyEffectiveLocalAudio(session);
    if (events().hasEventHandler(session)) {
      events().postEvent(session,
                         [audioAllowed, videoAllowed, source](IEngineEventHandler* handler) {
                           handler->onLocalPublishPermissionChanged(audioAllowed, videoAllowed,
                                                                    source);
                         });
    }
  }
  if (acknowledge && session->signaling()) {
    session->signaling()->sendAdminAck(commandId, audioAllowed, videoAllowed, kAdminAckResult);
  }
}

}  // namespace orvan
