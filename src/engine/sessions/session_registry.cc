// Channel sessions: the registry by connection id and the in-channel flag
// with its sleep prevention.
#include "engine/sessions/session_registry.h"

#include "engine/sessions/channel_session.h"
#include "platform/sleep_prevention.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
constexpr char kCallInProgress[] = "Orvanet call in progress";

const std::string& OrDefault(const std::string& connectionId, const std::string& fallback) {
  return connectionId.empty() ? fallback : connectionId;
}

}  // namespace

SessionRegistry::SessionRegistry(const internal::ControlThread& ctrl) : ctrl_(ctrl) {
  sessions_[kDefaultConnectionId] = std::make_shared<ChannelSession>(kDefaultConnectionId, ctrl_);
}

SessionRegistry::SessionPtr SessionRegistry::sessionFor(const std::string& connectionId) const {
  const std::string defaultId = kDefaultConnectionId;
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = sessions_.find(OrDefault(connectionId, defaultId));
  return it == sessions_.end() ? nullptr : it->second;
}

SessionRegistry::SessionPtr SessionRegistry::defaultSession() const {
  return sessionFor(kDefaultConnectionId);
}

SessionRegistry::SessionPtr SessionRegistry::ensureSession(const std::string& connectionId) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  std::lock_guard<std::mutex> lock(lock_);
  SessionPtr& session = sessions_[id];
  if (!session) session = std::make_shared<ChannelSession>(id, ctrl_);
  return session;
}

std::vector<SessionRegistry::SessionPtr> SessionRegistry::sessionsSnapshot() const {
  std::vector<SessionPtr> sessions;
  std::lock_guard<std::mutex> lock(lock_);
  sessions.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) sessions.push_back(session);
  return sessions;
}

std::vector<SessionRegistry::SessionPtr> SessionRegistry::groupSessionsInChannel() const {
  std::vector<SessionPtr> sessions;
  for (const SessionPtr& session : sessionsSnapshot()) {
    if (session->inChannel() && session->group()) sessions.push_back(session);
  }
  return sessions;
}

std::vector<std::string> SessionRegistry::connectionIds() const {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [id, session] : sessions_) {
    if (session->inChannel()) ids.push_back(id);
  }
  return ids;
}

bool SessionRegistry::setInChannel(const SessionPtr& session, bool inChannel) {
  const bool previous = session->exchangeInChannel(inChannel);
  if (previous != inChannel) recomputeSleepPrevention();
  return previous;
}

void SessionRegistry::recomputeSleepPrevention() {
  bool anyInChannel = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [id, session] : sessions_) anyInChannel |= session->inChannel();
  }
  // Each engine holds its own claim, so the machine stays awake until the
  // last engine in a call lets go.
  internal::SetSystemSleepPrevented(anyInChannel, kCallInProgress, this);
}

}  // namespace orvan
