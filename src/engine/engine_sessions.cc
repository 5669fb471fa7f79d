// Per-connection handlers and getters over the session registry.
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/media/media_router.h"
#include "engine/sessions/session_registry.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";

}  // namespace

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
