// What the engine's components reach of the engine and of each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/interactive_engine.h"

#include <nlohmann/json_fwd.hpp>

namespace orvan {

class ChannelSession;
class IEngineEvents;
class SessionRegistry;
class IParticipants;
class IRemoteControl;
class IAdminControl;
class IServerMessages;
class ITurnCredentialStore;
class IPublishPermissions;
class IPendingHandlers;
class ISignalingDispatcher;
class IJoinFlow;

namespace internal {
class ControlThread;
class Executor;
}  // namespace internal

// The one seam between the engine's components: they hold a reference to it,
// never to the facade. Its executors may be null (before initialize) and stay
// the same objects for the engine's life once made.
//
// Threads: every method is free-threaded.
class IEngineContext {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IEngineContext() = default;

  // "engine_ctrl", "engine_cb" and "engine_input".
  virtual std::shared_ptr<internal::Executor> controlExecutor() const = 0;
  virtual std::shared_ptr<internal::Executor> callbackExecutor() const = 0;
  virtual std::shared_ptr<internal::Executor> inputExecutor() const = 0;
  // The rule ORVAN_DCHECK_RUN_ON checks for "engine_ctrl".
  virtual const internal::ControlThread& controlThread() const = 0;

  // The channel sessions by connection id.
  virtual SessionRegistry& sessions() const = 0;

  virtual IEngineEvents& events() = 0;

  // ---- dispatch and join flow ----
  // The inbound handlers (dispatch/), each owning its own state.
  virtual IParticipants& participants() = 0;
  virtual IRemoteControl& remoteControl() = 0;
  virtual IAdminControl& adminControl() = 0;
  virtual IServerMessages& serverMessages() = 0;
  virtual ITurnCredentialStore& turnStore() = 0;
  virtual IPublishPermissions& publishPermissions() = 0;
  virtual IPendingHandlers& pendingHandlers() = 0;
  // Inbound envelopes to those handlers.
  virtual ISignalingDispatcher& dispatcher() = 0;
  // Joining and leaving (sessions/join_flow.h).
  virtual IJoinFlow& joinFlow() = 0;

  // What the handlers and the join flow still reach in the facade. The
  // facade answers each with its member of the same name.
  // Runs `task` on "engine_ctrl"; dropped when that executor is gone.
  virtual void postControl(std::function<void()> task) = 0;
  // The engine's monotonic clock in milliseconds.
  virtual int64_t nowMs() const = 0;
  // The user's switches and the local video source, free-threaded.
  virtual bool microphoneEnabled() const = 0;
  virtual bool cameraEnabled() const = 0;
  virtual bool screenSharing() const = 0;
  virtual AudioSourceType audioSourceType() const = 0;
  virtual int32_t localVideoSource() const = 0;
  // Whether the application set an input-event callback; free-threaded.
  virtual bool hasInputEventCallback() const = 0;
  // Leaves a connection as the public operation does (posted to "engine_ctrl").
  virtual ErrorCode leaveChannelEx(const std::string& connectionId) = 0;
  // Local media routing; run on "engine_ctrl".
  virtual bool screenReplacesCamera() const = 0;
  virtual SessionPtr groupCameraOwner() const = 0;
  virtual void applyEffectiveLocalVideo(const SessionPtr& session) = 0;
  virtual void applyEffectiveLocalAudio(const SessionPtr& session) = 0;
  virtual void applyRemoteMediaOptions(const SessionPtr& session) = 0;
  // ONE_TO_ONE and MESH negotiation; run on "engine_ctrl".
  virtual void onReady(const SessionPtr& session, const std::string& role,
                       const std::string& peerId) = 0;
  virtual void onOffer(const SessionPtr& session, const std::string& from,
                       const std::string& sdp) = 0;
  virtual void onAnswer(const SessionPtr& session, const std::string& from,
                        const std::string& sdp) = 0;
  virtual void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                                      const std::string& payloadText) = 0;
  virtual void onMeshJoin(const SessionPtr& session, const std::string& userId,
                          const nlohmann::json& payload) = 0;
  virtual void meshOfferToRoster(const SessionPtr& session) = 0;
  // Peer holders; run on "engine_ctrl".
  virtual void disposePeerHolder(const std::string& peerId) = 0;
  virtual void disposeAllPeerHolders() = 0;
  // What a join and a session's end start and stop in the engine; run on
  // "engine_ctrl" unless said.
  // Whether joins ask GROUP calls for a low stream; free-threaded.
  virtual bool dualStreamEnabled() const = 0;
  // The signaling endpoint, free-threaded; the Tarvik lookup blocks.
  virtual bool signalingUrlUnresolved() const = 0;
  virtual bool resolveSignalingUrlViaTarvik(std::string& url) = 0;
  virtual void setResolvedSignalingUrl(const std::string& url) = 0;
  virtual std::string signalingUrl() const = 0;
  // The time scale of the signaling clients' timers; free-threaded.
  virtual double signalingTimeSpeed() const = 0;
  virtual void setLocalVideoSource(int32_t source) = 0;
  virtual bool anySessionInChannel(const ChannelSession* except) const = 0;
  virtual bool screenWantedByAnySession() const = 0;
  virtual void applyScreenShareToSessions() = 0;
  virtual void startDurationTimer() = 0;
  virtual void stopDurationTimer() = 0;
  virtual void clearStatsTargets() = 0;
  virtual void publishStatsTargets() = 0;
  virtual bool initializeWebRTC() = 0;
  virtual bool webrtcInitialized() const = 0;
  virtual void applyIceServers() = 0;
  virtual void releaseWebRTC() = 0;
  virtual void stopScreenCapturer() = 0;
  // Stops the audio device's capture and playback, if there is a device.
  virtual void stopAudioDevice() = 0;
  // Data-channel deliveries shared with the signaling MESSAGE path; free-threaded.
  virtual void deliverInputEvent(const std::string& fromUser, const std::string& json) = 0;
  virtual void deliverBinaryMessage(const std::string& fromUser, const std::string& base64) = 0;
  // ---- end of dispatch and join flow ----
};

}  // namespace orvan
