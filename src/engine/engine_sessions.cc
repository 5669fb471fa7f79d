// Channel sessions: the registry by connection id, the in-channel flag with
// its sleep prevention, the published identity and connection-state reports.
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/group_session_controller.h"
#include "internal/webrtc_compat.h"
#include "platform/sleep_prevention.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kCallInProgress[] = "Orvanet call in progress";

const std::string& OrDefault(const std::string& connectionId, const std::string& fallback) {
  return connectionId.empty() ? fallback : connectionId;
}

}  // namespace

// ---- registry ----

InteractiveEngineImpl::SessionPtr InteractiveEngineImpl::sessionFor(
    const std::string& connectionId) const {
  const std::string defaultId = kDefaultConnectionId;
  std::lock_guard<std::mutex> lock(sessionMapLock_);
  const auto it = sessions_.find(OrDefault(connectionId, defaultId));
  return it == sessions_.end() ? nullptr : it->second;
}

InteractiveEngineImpl::SessionPtr InteractiveEngineImpl::defaultSession() const {
  return sessionFor(kDefaultConnectionId);
}

InteractiveEngineImpl::SessionPtr InteractiveEngineImpl::ensureSession(
    const std::string& connectionId) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  std::lock_guard<std::mutex> lock(sessionMapLock_);
  SessionPtr& session = sessions_[id];
  if (!session) session = std::make_shared<ChannelSession>(id, ctrlThread_);
  return session;
}

std::vector<InteractiveEngineImpl::SessionPtr> InteractiveEngineImpl::sessionsSnapshot() const {
  std::vector<SessionPtr> sessions;
  std::lock_guard<std::mutex> lock(sessionMapLock_);
  sessions.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) sessions.push_back(session);
  return sessions;
}

std::vector<InteractiveEngineImpl::SessionPtr> InteractiveEngineImpl::groupSessionsInChannel()
    const {
  std::vector<SessionPtr> sessions;
  for (const SessionPtr& session : sessionsSnapshot()) {
    if (session->inChannel() && session->group()) sessions.push_back(session);
  }
  return sessions;
}

std::vector<std::string> InteractiveEngineImpl::connectionIds() const {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(sessionMapLock_);
  for (const auto& [id, session] : sessions_) {
    if (session->inChannel()) ids.push_back(id);
  }
  return ids;
}

bool InteractiveEngineImpl::setInChannel(const SessionPtr& session, bool inChannel) {
  const bool previous = session->exchangeInChannel(inChannel);
  if (previous != inChannel) recomputeSleepPrevention();
  return previous;
}

void InteractiveEngineImpl::recomputeSleepPrevention() {
  bool anyInChannel = false;
  {
    std::lock_guard<std::mutex> lock(sessionMapLock_);
    for (const auto& [id, session] : sessions_) anyInChannel |= session->inChannel();
  }
  // Each engine holds its own claim, so the machine stays awake until the
  // last engine in a call lets go.
  internal::SetSystemSleepPrevented(anyInChannel, kCallInProgress, this);
}

// ---- handlers ----

ErrorCode InteractiveEngineImpl::setEventHandlerEx(const std::string& connectionId,
                                                   IEngineEventHandler* handler) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  const SessionPtr session = sessionFor(id);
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
  const SessionPtr session = sessionFor(connectionId);
  return session && session->inChannel();
}

std::string InteractiveEngineImpl::getChannelId(const std::string& connectionId) const {
  const SessionPtr session = sessionFor(connectionId);
  return session ? session->identity().channelId : std::string();
}

std::string InteractiveEngineImpl::getUserId(const std::string& connectionId) const {
  const SessionPtr session = sessionFor(connectionId);
  return session ? session->identity().userId : std::string();
}

ChannelMediaOptions InteractiveEngineImpl::getChannelMediaOptions(
    const std::string& connectionId) const {
  const SessionPtr session = sessionFor(connectionId);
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
  const SessionPtr session = sessionFor(connectionId);
  if (!session || session->callType() != GROUP || !session->inChannel()) {
    return PUBLISH_STATE_NOT_PUBLISHING;
  }
  return static_cast<PublishState>(session->publishState());
}

int32_t InteractiveEngineImpl::getConferencePublishLimit(const std::string& connectionId) const {
  const SessionPtr session = sessionFor(connectionId);
  if (!session || session->callType() != GROUP || !session->inChannel()) return 0;
  return session->publishLimit();
}

}  // namespace orvan
