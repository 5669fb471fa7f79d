// Joining and leaving a channel on one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// A session's way into and out of its channel: the join's work, the
// session's signaling client and its callbacks, JOIN_OK with its roster, the
// user's leave and every other end of the session.
//
// Threads: every method runs on "engine_ctrl".
class IJoinFlow {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  enum SessionEndCause : int32_t {
    SESSION_END_USER_LEFT = 0,
    SESSION_END_SIGNALING_LOST = 1,  // lost, refused or never established
  };

  virtual ~IJoinFlow() = default;

  // The join of a connection whose arguments the public operation checked.
  virtual void joinChannelExOnCtrl(const std::string& connectionId,
                                   const std::string& channelId, const std::string& userId,
                                   const std::string& token, CallType callType,
                                   const ChannelMediaOptions& options) = 0;
  // The server accepted the join (`text` is the whole envelope).
  virtual void onJoinOk(const SessionPtr& session, const std::string& text) = 0;
  virtual void leaveChannelExOnCtrl(const std::string& connectionId) = 0;
  virtual void endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause,
                                int32_t reason, const std::string& message, ErrorCode code) = 0;
};

// Whether `text` is well-formed UTF-8: strings that become envelope members
// must be, or every send of the session would fail to encode. Free-threaded.
bool IsValidUtf8(const std::string& text);

}  // namespace orvan
