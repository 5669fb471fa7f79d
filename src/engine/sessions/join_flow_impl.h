// The join flow of the engine's sessions.
#pragma once

#include <string>

#include "engine/core/engine_context.h"
#include "engine/events/engine_events.h"
#include "engine/sessions/join_acceptance.h"
#include "engine/sessions/join_flow.h"

namespace orvan {

// Owns the virtual host of the last join's token and the JOIN_OK steps; the
// rest of a join's state is the session's. See IJoinFlow for the thread contract.
class JoinFlowImpl final : public IJoinFlow {
 public:
  explicit JoinFlowImpl(IEngineContext& context);
  JoinFlowImpl(const JoinFlowImpl&) = delete;
  JoinFlowImpl& operator=(const JoinFlowImpl&) = delete;

  void joinChannelExOnCtrl(const std::string& connectionId, const std::string& channelId,
                           const std::string& userId, const std::string& token,
                           CallType callType, const ChannelMediaOptions& options) override;
  void onJoinOk(const SessionPtr& session, const std::string& text) override;
  void leaveChannelExOnCtrl(const std::string& connectionId) override;
  void endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause, int32_t reason,
                        const std::string& message, ErrorCode code) override;

 private:
  // ---- joining; all run on "engine_ctrl" ----
  // The session's join request: identity, call type, options and publish wishes.
  void recordJoinRequest(const SessionPtr& session, const std::string& channelId,
                         const std::string& userId, const std::string& token,
                         CallType callType, const ChannelMediaOptions& options);
  // Takes the identity from a readable token; returns the token's virtual host.
  std::string adoptTokenIdentity(const SessionPtr& session, const std::string& channelId,
                                 const std::string& userId, const std::string& token);
  // Clears what an earlier join of the session left behind.
  void resetSessionForJoin(const SessionPtr& session);
  // Retries the Tarvik signaling lookup that failed at initialize.
  void retrySignalingUrl();
  // Points the session's client at the channel and opens its socket.
  void connectSignaling(const SessionPtr& session, const std::string& token,
                        CallType callType, const std::string& vhost);
  // Creates or re-points the session's signaling client and installs its callbacks.
  void prepareSessionSignaling(const SessionPtr& session);
  void sendJoin(const SessionPtr& session);
  void onJoinCompleted(const SessionPtr& session, bool reconnect, bool askedToPublish, int code,
                       const std::string& message);
  void onSignalingConnected(const SessionPtr& session);
  void onSignalingDisconnected(const SessionPtr& session, int code, const std::string& reason,
                               bool terminal);
  void onSignalingError(const SessionPtr& session, int code, const std::string& message);

  // ---- leaving; all run on "engine_ctrl" ----
  // The end of a session whose join the server has not accepted yet.
  void endBeforeJoinAccepted(const SessionPtr& session, bool signalingLost, int32_t reason,
                             const std::string& message, ErrorCode code);
  // Stops what the session shared with others, all of it when it was the last one.
  void releaseSharedMedia(const SessionPtr& session, bool othersInChannel);
  // LEAVE with a short wait for its answer, or a plain close when signaling was lost.
  void closeSignaling(const SessionPtr& session, bool signalingLost);
  // Disconnects the signaling of a session that failed, without its "disconnected".
  void disconnectAfterFailure(const SessionPtr& session);
  void clearSessionMedia(const SessionPtr& session);
  void reportSessionFailed(const SessionPtr& session, int32_t reason, const std::string& message,
                           ErrorCode code);

  IEngineEvents& events() const { return context_.events(); }

  IEngineContext& context_;
  JoinAcceptance acceptance_;
  // Written by each join; no one reads it yet.
  std::string vhost_;
};

}  // namespace orvan
