// Per-connection handlers and getters over the session registry.
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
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

}  // namespace orvan
