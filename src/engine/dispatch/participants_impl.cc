// Remote users of a session: their arrival and departure, what they announced
// about their media, and the remote audio and video states the application
// hears about.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/sessions/channel_session.h"
#include "engine/dispatch/participants_impl.h"
#include "engine/core/control_thread.h"
#include "engine/group_session_controller.h"
#include "engine/messaging/data_messaging.h"
#include "engine/dispatch/signaling_json.h"
#include "engine/peers/peer_coordinator.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using json = nlohmann::json;

// The exact spellings of a screen video source.
bool IsScreenSource(const std::string& source) {
  return source == "screen" || source == "SCREEN";
}

bool HasBoolean(const json& flags, const char* key) {
  const auto it = flags.find(key);
  return it != flags.end() && it->is_boolean();
}

}  // namespace

ParticipantsImpl::ParticipantsImpl(IEngineContext& context) : context_(context) {}

void ParticipantsImpl::onUserJoined(const SessionPtr& session, const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "User joined: " << userId;
  // Before anything of the new connection can be read: its signaling
  // messages come after this on this thread, its peer connection is made
  // from them.
  context_.messaging().deliverMemberArrival(userId);
  // GROUP JOINs stored the full record before this call.
  if (session->callSession() && session->callType() != GROUP) {
    Participant participant;
    participant.userId = userId;
    session->callSession()->addOrUpdateParticipant(participant);
  }
  session->withMedia([&, now = context_.nowMs()](ChannelSession::MediaState& media) {
    media.remoteMediaFor(userId, now);
  });
  if (events().hasEventHandler(session)) {
    events().postEvent(
        session, [userId](IEngineEventHandler* handler) { handler->onUserJoined(userId, 0); });
  }
}

void ParticipantsImpl::onUserLeft(const SessionPtr& session, const std::string& userId,
                                  int32_t reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "User left: " << userId << ", reason: " << reason;
  setRemoteVideoState(session, userId, REMOTE_VIDEO_STATE_STOPPED, REMOTE_REASON_REMOTE_OFFLINE);
  setRemoteAudioState(session, userId, REMOTE_AUDIO_STATE_STOPPED, REMOTE_REASON_REMOTE_OFFLINE);
  session->withMedia([&](ChannelSession::MediaState& media) { media.remoteMedia.erase(userId); });
  if (session->callSession()) session->callSession()->removeParticipant(userId);
  context_.peers().disposePeerHolder(userId);
  session->eraseMeshMember(userId);
  session->eraseMeshPeerState(userId);
  const auto group = session->group();
  if (group) group->removeParticipant(userId);
  session->eraseRemoteVideoRenderer(userId);
  if (group) group->setParticipantRenderer(userId, nullptr);
  session->withMedia([&](ChannelSession::MediaState& media) {
    media.remoteVideoMuted.erase(userId);
    media.remoteAudioMuted.erase(userId);
  });
  session->eraseUserStats(userId);
  if (events().hasEventHandler(session)) {
    events().postEvent(session, [userId, reason](IEngineEventHandler* handler) {
      handler->onUserLeave(userId, reason);
    });
  }
}

void ParticipantsImpl::seedRemoteMediaState(const SessionPtr& session,
                                            const std::string& userId, const json& flags) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || userId.empty() || !flags.is_object()) return;
  const bool hasVideo = HasBoolean(flags, "videoEnabled");
  const bool hasAudio = HasBoolean(flags, "audioEnabled");
  const std::string source = safeString(flags, "videoSource", "");
  if (!hasVideo && !hasAudio && source.empty()) return;

  session->withMedia([&, now = context_.nowMs()](ChannelSession::MediaState& media) {
    ChannelSession::RemoteMediaState& state = media.remoteMediaFor(userId, now);
    if (hasVideo) {
      state.videoEnabled = flags["videoEnabled"].get<bool>();
      state.videoAnnounced = true;
    }
    if (hasAudio) {
      state.audioEnabled = flags["audioEnabled"].get<bool>();
      state.audioAnnounced = true;
    }
    if (!source.empty()) state.screenSource = IsScreenSource(source);
  });
}

void ParticipantsImpl::announceSeededMediaState(const SessionPtr& session,
                                                const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (userId.empty() || !events().hasEventHandler(session)) return;
  ChannelSession::RemoteMediaState state;
  const bool known = session->withMedia([&](const ChannelSession::MediaState& media) {
    const auto it = media.remoteMedia.find(userId);
    if (it == media.remoteMedia.end()) return false;
    state = it->second;
    return true;
  });
  if (!known) return;
  if (state.audioAnnounced) {
    events().postEvent(session, [userId, on = state.audioEnabled](IEngineEventHandler* handler) {
      handler->onRemoteAudioEnabled(userId, on);
    });
  }
  if (state.videoAnnounced) {
    events().postEvent(session, [userId, on = state.videoEnabled](IEngineEventHandler* handler) {
      handler->onRemoteVideoEnabled(userId, on);
    });
  }
  if (state.screenSource) {
    events().postEvent(session, [userId](IEngineEventHandler* handler) {
      handler->onRemoteScreenShareStateChanged(userId, SCREEN_SHARE_STATE_SCREEN);
    });
  }
}

void ParticipantsImpl::setRemoteVideoState(const SessionPtr& session,
                                           const std::string& userId, RemoteVideoState state,
                                           RemoteMediaStateReason reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || userId.empty()) return;
  const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
    const auto it = media.remoteMedia.find(userId);
    if (it == media.remoteMedia.end() || it->second.videoState == state) return false;
    it->second.videoState = state;
    return true;
  });
  if (!changed) return;
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Remote video state " << userId << " -> "
                   << static_cast<int32_t>(state) << " reason=" << static_cast<int32_t>(reason);
  if (!events().hasEventHandler(session)) return;
  events().postEvent(session, [userId, state, reason](IEngineEventHandler* handler) {
    handler->onRemoteVideoStateChanged(userId, state, reason);
  });
}

void ParticipantsImpl::setRemoteAudioState(const SessionPtr& session,
                                           const std::string& userId, RemoteAudioState state,
                                           RemoteMediaStateReason reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session || userId.empty()) return;
  const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
    const auto it = media.remoteMedia.find(userId);
    if (it == media.remoteMedia.end() || it->second.audioState == state) return false;
    it->second.audioState = state;
    return true;
  });
  if (!changed) return;
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Remote audio state " << userId << " -> "
                   << static_cast<int32_t>(state) << " reason=" << static_cast<int32_t>(reason);
  if (!events().hasEventHandler(session)) return;
  events().postEvent(session, [userId, state, reason](IEngineEventHandler* handler) {
    handler->onRemoteAudioStateChanged(userId, state, reason);
  });
}

}  // namespace orvan
