// The join and leave operations, per-connection handlers and getters over
// the session registry.
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/media/media_router.h"
#include "engine/sessions/join_flow.h"
#include "engine/sessions/session_registry.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";

}  // namespace

// ---- joining and leaving: argument checks, then the join flow on "engine_ctrl" ----

ErrorCode InteractiveEngineImpl::joinChannel(const std::string& channelId,
                                             const std::string& userId, const std::string& token,
                                             CallType callType,
                                             const ChannelMediaOptions& options) {
  return joinChannelEx(kDefaultConnectionId, channelId, userId, token, callType, options,
                       nullptr);
}

ErrorCode InteractiveEngineImpl::joinChannelEx(const std::string& connectionId,
                                               const std::string& channelId,
                                               const std::string& userId,
                                               const std::string& token, CallType callType,
                                               const ChannelMediaOptions& options,
                                               IEngineEventHandler* handler) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  if (callType != MESH && options.separateScreenTrack) {
    RTC_LOG(LS_ERROR) << "joinChannel: separateScreenTrack 只支持 MESH,callType="
                      << static_cast<int>(callType);
    return ERR_NOT_SUPPORTED;
  }
  if (!IsValidUtf8(channelId) || !IsValidUtf8(userId) || !IsValidUtf8(connectionId)) {
    RTC_LOG(LS_ERROR) << "joinChannel: channel, user and connection ids must be UTF-8 text";
    return ERR_INVALID_ARGUMENT;
  }
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  const SessionPtr session = sessions().ensureSession(id);
  if (handler != nullptr) session->slot().set(handler);
  postControl([this, id, channelId, userId, token, callType, options] {
    joinFlow_->joinChannelExOnCtrl(id, channelId, userId, token, callType, options);
  });
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::leaveChannel() { return leaveChannelEx(kDefaultConnectionId); }

ErrorCode InteractiveEngineImpl::leaveChannelEx(const std::string& connectionId) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  if (!sessions().sessionFor(id)) {
    RTC_LOG(LS_WARNING) << "leaveChannelEx: no such connection: " << id;
    return ERR_INVALID_ARGUMENT;
  }
  postControl([this, id] { joinFlow_->leaveChannelExOnCtrl(id); });
  return ERR_OK;
}

std::vector<std::string> InteractiveEngineImpl::connectionIds() const {
  return sessions().connectionIds();
}

// ---- handlers ----

ErrorCode InteractiveEngineImpl::setEventHandlerEx(const std::string& connectionId,
                                                   IEngineEventHandler* handler) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  const SessionPtr session = sessions().sessionFor(id);
  if (!session) {
    RTC_LOG(LS_VERBOSE) << "setEventHandlerEx: connection not created yet: " << id;
    return ERR_NOT_IN_CHANNEL;
  }
  session->slot().set(handler);
  RTC_LOG(LS_INFO) << "[" << id << "] per-connection event handler "
                   << (handler != nullptr ? "installed" : "detached");
  return ERR_OK;
}

// ---- per-connection getters ----

bool InteractiveEngineImpl::isInChannel(const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  return session && session->inChannel();
}

std::string InteractiveEngineImpl::getChannelId(const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  return session ? session->identity().channelId : std::string();
}

std::string InteractiveEngineImpl::getUserId(const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  return session ? session->identity().userId : std::string();
}

ChannelMediaOptions InteractiveEngineImpl::getChannelMediaOptions(
    const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  if (!session) return ChannelMediaOptions{};
  ChannelMediaOptions options = session->options();
  options.publishAudio = session->publishAudio();
  options.publishVideo = session->publishVideo();
  options.publishStream = session->publishStream();
  options.subscribeRemoteAudio = !session->remoteAudioOffByDefault();
  options.subscribeRemoteVideo = !session->remoteVideoOffByDefault();
  return options;
}

PublishState InteractiveEngineImpl::getPublishState(const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  if (!session || session->callType() != GROUP || !session->inChannel()) {
    return PUBLISH_STATE_NOT_PUBLISHING;
  }
  return static_cast<PublishState>(session->publishState());
}

int32_t InteractiveEngineImpl::getConferencePublishLimit(const std::string& connectionId) const {
  const SessionPtr session = sessions().sessionFor(connectionId);
  if (!session || session->callType() != GROUP || !session->inChannel()) return 0;
  return session->publishLimit();
}

// ---- media options ----

ErrorCode InteractiveEngineImpl::updateChannelMediaOptions(const ChannelMediaOptions& options,
                                                           const std::string& connectionId) {
  SessionPtr session = sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << "updateChannelMediaOptions: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  postControl([this, session, options] {
    ChannelMediaOptions updated = options;
    // The screen-track layout is fixed for the life of a join.
    updated.separateScreenTrack = session->options().separateScreenTrack;
    session->setOptions(updated);
    RTC_LOG(LS_INFO) << "[" << session->connectionId()
                     << "] update media options: pubA=" << updated.publishAudio
                     << " pubV=" << updated.publishVideo
                     << " pubStream=" << updated.publishStream
                     << " subA=" << updated.subscribeRemoteAudio
                     << " subV=" << updated.subscribeRemoteVideo
                     << " autoSubA=" << updated.autoSubscribeAudio
                     << " autoSubV=" << updated.autoSubscribeVideo;
    session->setPublishAudio(updated.publishAudio);
    session->setPublishVideo(updated.publishVideo);
    const bool wasPublishing = session->exchangePublishStream(updated.publishStream);
    if (wasPublishing != updated.publishStream) {
      session->nextPublishGeneration();
      if (session->callType() == GROUP && session->inChannel()) {
        if (!updated.publishStream) {
          setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_DEFAULT);
        } else if (session->publishLimit() > 0) {
          setPublishState(session, PUBLISH_STATE_REQUESTED, PUBLISH_REASON_DEFAULT);
        } else {
          setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
        }
        sendCameraState(session);
      }
    }
    session->setRemoteAudioOffByDefault(!updated.subscribeRemoteAudio);
    session->setRemoteVideoOffByDefault(!updated.subscribeRemoteVideo);
    media().applyEffectiveLocalAudio(session);
    media().applyEffectiveLocalVideo(session);
    media().applyRemoteMediaOptions(session);
    media().applyScreenShareToSessions();
  });
  return ERR_OK;
}

}  // namespace orvan
