// The engine's channel sessions by connection id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvan {

class ChannelSession;

namespace internal {
class ControlThread;
}  // namespace internal

// Sessions keyed by connection id: "default" exists from construction on and
// sessions are never removed. Owns the in-channel sleep prevention: the
// machine stays awake exactly while some session of this registry is in a
// channel.
//
// Threads: free-threaded; look-ups hold the map lock only for the look-up.
class SessionRegistry {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  explicit SessionRegistry(const internal::ControlThread& ctrl);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // An empty id means "default"; null when there is no such session.
  SessionPtr sessionFor(const std::string& connectionId) const;
  SessionPtr defaultSession() const;
  // The session of `connectionId`, made (with a call state machine of its
  // own) when there is none.
  SessionPtr ensureSession(const std::string& connectionId);
  // Every session in byte order of connection id.
  std::vector<SessionPtr> sessionsSnapshot() const;
  std::vector<SessionPtr> groupSessionsInChannel() const;
  // Ids of the sessions in a channel, in byte order.
  std::vector<std::string> connectionIds() const;

  // Sets the in-channel flag and, when it changed, recomputes the sleep
  // prevention. Returns the previous value.
  bool setInChannel(const SessionPtr& session, bool inChannel);
  void recomputeSleepPrevention();

 private:
  const internal::ControlThread& ctrl_;
  mutable std::mutex lock_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by lock_
};

}  // namespace orvan
