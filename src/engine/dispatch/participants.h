// Remote users of a session and the media states they announce.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// Arrivals and departures of remote users, the media flags they announced
// and the remote audio and video states the application hears about. The
// records live in the session's media state.
//
// Threads: every method runs on "engine_ctrl".
class IParticipants {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IParticipants() = default;

  virtual void onUserJoined(const SessionPtr& session, const std::string& userId) = 0;
  virtual void onUserLeft(const SessionPtr& session, const std::string& userId,
                          int32_t reason) = 0;
  // Records the `videoEnabled`, `audioEnabled` and `videoSource` a user announced.
  virtual void seedRemoteMediaState(const SessionPtr& session, const std::string& userId,
                                    const nlohmann::json& seed) = 0;
  // Posts the announced flags again, whether or not they changed.
  virtual void announceSeededMediaState(const SessionPtr& session,
                                        const std::string& userId) = 0;
  // Record and post a state only for a user with a record and only when the
  // state itself changed.
  virtual void setRemoteVideoState(const SessionPtr& session, const std::string& userId,
                                   RemoteVideoState state, RemoteMediaStateReason reason) = 0;
  virtual void setRemoteAudioState(const SessionPtr& session, const std::string& userId,
                                   RemoteAudioState state, RemoteMediaStateReason reason) = 0;
};

}  // namespace orvan
