// The interactive engine: the one implementation of IInteractiveEngine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/atomic_shared_ptr.h"
#include "engine/media/audio_device_selection.h"
#include "engine/calls/callback_slot.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "engine/core/control_thread.h"
#include "engine/core/engine_context.h"
#include "engine/events/engine_events_impl.h"
#include "engine/core/engine_services.h"
#include "engine/dispatch/turn_credentials.h"
// ---- dispatch and join flow ----
#include "engine/dispatch/admin_control_impl.h"
#include "engine/dispatch/participants_impl.h"
#include "engine/dispatch/pending_handlers_impl.h"
#include "engine/dispatch/publish_permissions_impl.h"
#include "engine/dispatch/remote_control_impl.h"
#include "engine/dispatch/server_messages_impl.h"
#include "engine/dispatch/signaling_dispatcher_impl.h"
#include "engine/dispatch/turn_credential_store_impl.h"
#include "engine/sessions/join_flow_impl.h"
// ---- end of dispatch and join flow ----
#include "engine/peers/peer_holder.h"
#include "engine/peers/peer_holder_map.h"
#include "orvan/cursor_update.h"
#include "orvan/input_events.h"
#include "orvan/interactive_engine.h"

// The WebRTC stack's declarations (buildAudioProcessing).
#include "api/scoped_refptr.h"
namespace webrtc {
class AudioProcessing;
}  // namespace webrtc

namespace orvan {

class GroupSessionController;
class SignalingClient;

namespace internal {
struct PeerSendCaps;
struct EngineWebRtcContext;
class Executor;
class InternalConfig;
class TarvikManager;
}  // namespace internal

// One engine holds channel sessions keyed by connection id ("default" exists
// from construction on; sessions are never removed), shares one set of
// capturers and one WebRTC stack between them, and runs all state changes on
// its control queue "engine_ctrl" and all events on "engine_cb".
//
// Threads: the IInteractiveEngine operations may be called from any thread;
// methods named ...OnCtrl and the signaling callbacks run on "engine_ctrl";
// the posting methods are free-threaded.
class InteractiveEngineImpl final : public IInteractiveEngine,
                                    public IEngineContext,
                                    public internal::IAudioDeviceSink,
                                    public PeerHolder::Listener {
 public:
  using ChannelSession = ::orvan::ChannelSession;
  using SessionPtr = std::shared_ptr<ChannelSession>;
  using Event = IEngineEvents::Event;
  using Task = IEngineEvents::Task;
  using PeerState = webrtc::PeerConnectionInterface::PeerConnectionState;

  using Identity = ChannelSession::Identity;

  // What the statistics sampler and the data-channel senders read without a
  // lock. Peers are weak: a reader locks one per use and must drop it before
  // the WebRTC stack goes, which waits for every disposed holder to die.
  struct StatsTargets {
    std::vector<std::weak_ptr<PeerHolder>> peers;
    std::map<const ChannelSession*, std::shared_ptr<GroupSessionController>> groups;
  };

  using CallStatsSnapshot = ChannelSession::CallStatsSnapshot;

  InteractiveEngineImpl();
  explicit InteractiveEngineImpl(internal::EngineServices services);
  ~InteractiveEngineImpl() override;
  InteractiveEngineImpl(const InteractiveEngineImpl&) = delete;
  InteractiveEngineImpl& operator=(const InteractiveEngineImpl&) = delete;

  // ---- IInteractiveEngine ----
  ErrorCode initialize(const EngineConfig& config) override;
  void release() override;
  bool isInitialized() const override;
  void setEventHandler(IEngineEventHandler* handler) override;
  ErrorCode joinChannel(const std::string& channelId, const std::string& userId,
                        const std::string& token, CallType callType,
                        const ChannelMediaOptions& options) override;
  ErrorCode leaveChannel() override;
  ErrorCode joinChannelEx(const std::string& connectionId, const std::string& channelId,
                          const std::string& userId, const std::string& token, CallType callType,
                          const ChannelMediaOptions& options, IEngineEventHandler* handler) override;
  ErrorCode setEventHandlerEx(const std::string& connectionId,
                              IEngineEventHandler* handler) override;
  ErrorCode leaveChannelEx(const std::string& connectionId) override;
  std::vector<std::string> connectionIds() const override;
  ErrorCode updateChannelMediaOptions(const ChannelMediaOptions& options,
                                      const std::string& connectionId) override;
  std::vector<ParticipantState> getParticipants(const std::string& connectionId) const override;
  PublishState getPublishState(const std::string& connectionId) const override;
  int32_t getConferencePublishLimit(const std::string& connectionId) const override;
  ChannelMediaOptions getChannelMediaOptions(const std::string& connectionId) const override;
  QoeMediaIntent getQoeMediaIntent(const std::string& connectionId) const override;
  bool isInChannel(const std::string& connectionId) const override;
  std::string getChannelId(const std::string& connectionId) const override;
  std::string getUserId(const std::string& connectionId) const override;
  ErrorCode setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) override;
  ErrorCode setCameraEnabled(bool enabled) override;
  bool isCameraEnabled() const override;
  ErrorCode switchCamera() override;
  ErrorCode setVideoEncoderConfiguration(const VideoEncoderConfig& config) override;
  ErrorCode setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer,
                             const std::string& connectionId) override;
  ErrorCode clearRemoteVideo(const std::string& userId, const std::string& connectionId) override;
  ErrorCode muteRemoteVideoStream(const std::string& userId, bool mute,
                                  const std::string& connectionId) override;
  ErrorCode enableDualStreamMode(bool enabled, int32_t lowWidth, int32_t lowHeight,
                                 int32_t lowFps, int32_t lowBitrateKbps) override;
  ErrorCode setRemoteVideoStreamType(const std::string& userId, VideoStreamType type,
                                     const std::string& connectionId) override;
  ErrorCode setRemoteDefaultVideoStreamType(VideoStreamType type,
                                            const std::string& connectionId) override;
  ErrorCode setMicrophoneEnabled(bool enabled) override;
  bool isMicrophoneEnabled() const override;
  ErrorCode setXorKey(const std::string& key) override;
  std::string getXorKey() const override;
  std::vector<AudioDeviceInfo> getAudioDevices(bool input) override;
  ErrorCode muteRemoteAudioStream(const std::string& userId, bool mute,
                                  const std::string& connectionId) override;
  void setAudioRouteToSpeaker(bool toSpeaker) override;
  ErrorCode enableAudioVolumeIndication(int32_t intervalMs) override;
  ErrorCode startScreenShare(const ScreenShareParams& params) override;
  ErrorCode stopScreenShare() override;
  bool isScreenSharing() const override;
  int32_t sendMessage(const std::string& message, const std::string& toUserId,
                      const std::string& connectionId) override;
  ErrorCode renewToken(const std::string& token, int64_t expiry,
                       const std::string& connectionId) override;
  CaptureGeometry getCaptureGeometry() const override;
  void setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) override;
  void setRenderFrameInterceptor(RenderFrameInterceptor interceptor) override;
  StreamStats getLocalStats(const std::string& connectionId) const override;
  StreamStats getRemoteStats(const std::string& userId,
                             const std::string& connectionId) const override;
  StreamStats getDownlinkStats(const std::string& connectionId) const override;
  ErrorCode connectPeerServer(const std::string& serverUrl, const std::string& deviceName,
                              const std::string& apiKey) override;
  ErrorCode disconnectPeerServer() override;
  ErrorCode callPeer(int32_t peerId, const ChannelMediaOptions& options) override;
  ErrorCode hangupPeer() override;

  // ---- IAudioDeviceSink (called by the audio-device selection) ----
  int32_t applyPlaybackDevice(const std::string& deviceId) override;
  int32_t applyRecordingDevice(const std::string& deviceId) override;

  // ---- executors ----
  // Creates any missing executor and arms all three, so that executors shut
  // down by an earlier release accept work again.
  void ensureCallbackQueue();
  void stopCallbackQueue();
  // Control, input, callback, in that order. Returns at once for an executor
  // the caller is running on.
  void drainCallbackQueue();
  // Runs `task` on "engine_ctrl"; dropped when that executor does not exist
  // or is shut down.
  void postControl(Task task);

  // ---- IEngineContext ----
  std::shared_ptr<internal::Executor> controlExecutor() const override { return ctrl_.load(); }
  std::shared_ptr<internal::Executor> callbackExecutor() const override { return cb_.load(); }
  std::shared_ptr<internal::Executor> inputExecutor() const override { return input_.load(); }
  // The rule ORVAN_DCHECK_RUN_ON checks in the methods bound to "engine_ctrl".
  const internal::ControlThread& controlThread() const override { return ctrlThread_; }
  IEngineEvents& events() override { return *events_; }

  // ---- dispatch and join flow ----
  IParticipants& participants() override { return *participants_; }
  IRemoteControl& remoteControl() override { return *remoteControl_; }
  IAdminControl& adminControl() override { return *adminControl_; }
  IServerMessages& serverMessages() override { return *serverMessages_; }
  ITurnCredentialStore& turnStore() override { return *turnStore_; }
  IPublishPermissions& publishPermissions() override { return *publishPermissions_; }
  IPendingHandlers& pendingHandlers() override { return *pendingHandlers_; }
  ISignalingDispatcher& dispatcher() override { return *dispatcher_; }
  IJoinFlow& joinFlow() override { return *joinFlow_; }
  bool dualStreamEnabled() const override;
  void setResolvedSignalingUrl(const std::string& url) override;
  double signalingTimeSpeed() const override { return services_.signalingTimeSpeed; }
  bool webrtcInitialized() const override;
  void stopScreenCapturer() override;
  void stopAudioDevice() override;
  bool microphoneEnabled() const override { return microphoneEnabled_.load(); }
  bool cameraEnabled() const override { return cameraEnabled_.load(); }
  bool screenSharing() const override { return screenSharing_.load(); }
  bool hasInputEventCallback() const override { return inputEventCallback_.load() != nullptr; }
  // The handlers' operations the facade's own files still call; all run on
  // "engine_ctrl".
  void onUserJoined(const SessionPtr& session, const std::string& userId) {
    participants_->onUserJoined(session, userId);
  }
  void seedRemoteMediaState(const SessionPtr& session, const std::string& userId,
                            const nlohmann::json& seed) {
    participants_->seedRemoteMediaState(session, userId, seed);
  }
  void announceSeededMediaState(const SessionPtr& session, const std::string& userId) {
    participants_->announceSeededMediaState(session, userId);
  }
  void sendCameraState(const SessionPtr& session) { remoteControl_->sendCameraState(session); }
  void sendAudioState(const SessionPtr& session) { remoteControl_->sendAudioState(session); }
  void setPublishState(const SessionPtr& session, PublishState state, PublishStateReason reason) {
    adminControl_->setPublishState(session, state, reason);
  }
  // For the peer tests, which end sessions and feed envelopes as the
  // signaling client would.
  using SessionEndCause = IJoinFlow::SessionEndCause;
  static constexpr SessionEndCause SESSION_END_USER_LEFT = IJoinFlow::SESSION_END_USER_LEFT;
  void endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause, int32_t reason,
                        const std::string& message, ErrorCode code) {
    joinFlow_->endSessionOnCtrl(session, cause, reason, message, code);
  }
  void onJoinOk(const SessionPtr& session, const std::string& text) {
    joinFlow_->onJoinOk(session, text);
  }
  void onSignalingMessage(const SessionPtr& session, const std::string& type,
                          const std::string& text) {
    dispatcher_->onSignalingMessage(session, type, text);
  }

 private:
  // The inbound handlers; made with the engine, they hold only a reference to it.
  const std::unique_ptr<ParticipantsImpl> participants_ = std::make_unique<ParticipantsImpl>(*this);
  const std::unique_ptr<RemoteControlImpl> remoteControl_ =
      std::make_unique<RemoteControlImpl>(*this);
  const std::unique_ptr<AdminControlImpl> adminControl_ = std::make_unique<AdminControlImpl>(*this);
  const std::unique_ptr<ServerMessagesImpl> serverMessages_ =
      std::make_unique<ServerMessagesImpl>(*this);
  const std::unique_ptr<TurnCredentialStoreImpl> turnStore_ =
      std::make_unique<TurnCredentialStoreImpl>(*this);
  const std::unique_ptr<PublishPermissionsImpl> publishPermissions_ =
      std::make_unique<PublishPermissionsImpl>(*this);
  const std::unique_ptr<PendingHandlersImpl> pendingHandlers_ =
      std::make_unique<PendingHandlersImpl>(*this);
  const std::unique_ptr<SignalingDispatcherImpl> dispatcher_ =
      std::make_unique<SignalingDispatcherImpl>(*this);
  const std::unique_ptr<JoinFlowImpl> joinFlow_ = std::make_unique<JoinFlowImpl>(*this);

 public:
  // ---- end of dispatch and join flow ----

  // ---- sessions: the registry by connection id ----
  SessionRegistry& sessions() const override { return *sessionRegistry_; }
  void updateConnectionState(const SessionPtr& session, ConnectionState state, int32_t reason,
                             const std::string& message) {
    events_->updateConnectionState(session, state, reason, message);
  }
  void notifyError(const SessionPtr& session, ErrorCode code, const std::string& message) {
    events_->notifyError(session, code, message);
  }

  // ---- events: the events component's (events/engine_events.h) ----
  bool hasEventHandler(const SessionPtr& session) const {
    return events_->hasEventHandler(session);
  }
  bool hasEngineEventHandler() const { return events_->hasEngineEventHandler(); }
  void postEvent(const SessionPtr& session, Event event) {
    events_->postEvent(session, std::move(event));
  }
  void postEvent(Event event) { events_->postEvent(std::move(event)); }
  void postEngineWideEvent(Event event) { events_->postEngineWideEvent(std::move(event)); }
  void postCallback(Task task) { events_->postCallback(std::move(task)); }
  void postInput(Task task) { events_->postInput(std::move(task)); }
  void notifyError(ErrorCode code, const std::string& message) {
    events_->notifyError(code, message);
  }
  void notifyWarning(WarningCode code, const std::string& message) {
    events_->notifyWarning(code, message);
  }
  using InputQueueStats = IEngineEvents::InputQueueStats;
  InputQueueStats inputQueueStats() const { return events_->inputQueueStats(); }

  // ---- local media state ----
  // Posts onLocalVideoStateChanged only when state or reason changed.
  void setLocalVideoState(const SessionPtr& session, LocalVideoState state,
                          LocalVideoStateReason reason);
  // The camera capturer's failure report. Runs on "engine_ctrl".
  void onCameraCaptureFailed(int32_t code, const std::string& message);

  // ---- call timer ----
  void startDurationTimer();
  void stopDurationTimer();
  bool durationTimerRunning() const;
  // The engine's monotonic clock in milliseconds.
  int64_t nowMs() const;

  // ---- statistics records ----
  void clearStatsTargets();
  void publishStatsTargets();
  std::shared_ptr<const StatsTargets> statsTargets() const;

  // ---- endpoints ----
  // Asks the Tarvik proxy for the signaling node; `url` changes only on success.
  bool resolveSignalingUrlViaTarvik(std::string& url);
  std::string signalingUrl() const;
  bool signalingUrlUnresolved() const;
  std::string pullEdgeAddress() const;
  AudioSourceType audioSourceType() const;
  EngineConfig config() const;

  void releaseWebRTC();

  // ---- the shared WebRTC stack (engine_webrtc_stack.cc); all run on
  // "engine_ctrl" (releaseWebRTC also from release and the destructor) ----
  // Builds the stack on first need; true when it is (or already was) ready.
  bool initializeWebRTC();
  // Rebuilds the ICE server list of the stack's RTC configuration from the
  // configured servers and the signaling TURN server; nothing without a stack.
  void applyIceServers();
  // The call's audio processing: the microphone configuration only for a
  // microphone source whose audio device module does not process it already.
  rtc::scoped_refptr<webrtc::AudioProcessing> buildAudioProcessing(bool aecDoneInAdm);
  // The stack, or null before initializeWebRTC and after releaseWebRTC.
  internal::EngineWebRtcContext* webrtcContext() const { return webrtc_.get(); }

  // ---- ONE_TO_ONE and MESH negotiation (engine_negotiation.cc); all run on
  // "engine_ctrl". OFFER, ANSWER and ICE are taken only from the peer named
  // by READY, a participant of the session or a MESH roster member ----
  void onReady(const SessionPtr& session, const std::string& role, const std::string& peerId);
  void onOffer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onAnswer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                              const std::string& payloadText);
  void onMeshJoin(const SessionPtr& session, const std::string& userId,
                  const nlohmann::json& payload);
  // Offers to every roster member whose peer connection is not recorded as connected.
  void meshOfferToRoster(const SessionPtr& session);
  void meshReofferUnlessConnected(const SessionPtr& session, const std::string& userId);
  // The MESH policy for one peer connection's state: records it, disposes a
  // failed peer and re-offers when the own id is the smaller one, then
  // derives the session's local connection state.
  void onMeshPeerStateChanged(const SessionPtr& session, const std::string& userId,
                              PeerState state);
  // Stores the session's local uplink state; reports only a change.
  void updateLocalConnectionState(const SessionPtr& session, ConnectionState state);

  // ---- peer holders (engine_peers.cc); all run on "engine_ctrl" (and on
  // the releasing thread once "engine_ctrl" is shut down) ----
  // The holder of `peerId`, made on first need; null without an initialised
  // WebRTC stack or when the peer connection could not be created.
  std::shared_ptr<PeerHolder> ensurePeerHolder(const std::string& peerId);
  // Takes the holder out of the map, disposes it and destroys it on "ie_sig".
  void disposePeerHolder(const std::string& peerId);
  void disposeAllPeerHolders();
  // The current holder of `peerId`, or null.
  std::shared_ptr<PeerHolder> peerHolder(const std::string& peerId) const;

  // ---- PeerHolder::Listener (engine_peer_callbacks.cc): called on "ie_sig"
  // (the frame operations on the decoding thread); state work is moved to
  // "engine_ctrl" ----
  void onOfferCreated(const std::string& peerId, const std::string& sdp) override;
  void onAnswerCreated(const std::string& peerId, const std::string& sdp) override;
  void onIceCandidate(const std::string& peerId, const std::string& candidate,
                      const std::string& sdpMid, int sdpMLineIndex) override;
  void onRemoteVideoTrack(const std::string& peerId) override;
  void onRemoteAudioTrack(const std::string& peerId) override;
  void onRemoteScreenFirstFrame(const std::string& peerId, int width, int height) override;
  bool onRemoteVideoFrame(const std::string& peerId,
                          const std::shared_ptr<IVideoFrame>& frame) override;
  void onPeerConnectionStateChanged(const std::string& peerId, PeerState state,
                                    PeerHolder* holder) override;
  void onDataChannelMessage(const std::string& peerId, const std::string& text) override;
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                           size_t size) override;
  void onPeerStats(const std::string& peerId, const StreamStats& remote,
                   const StreamStats& local) override;

  // ---- data-channel messaging (engine_data_channels.cc) ----
  // Called on "engine_input" with the sender's user id (InputEventCallback
  // and DataCallback are the public aliases).
  // Replace the held callback; an empty callable clears it. A delivery already
  // queued keeps the callable it captured. Free-threaded.
  void setInputEventCallback(InputEventCallback callback) override;
  void setDataCallback(DataCallback callback) override;
  // Sends one input-event JSON as a bare input frame; `reliable` matters only
  // on the signaling path of GROUP calls. Runs on the caller's thread.
  void sendInputEvent(const std::string& toUser, const std::string& json,
                      const std::string& connectionId, bool reliable) override;
  // Serialise one record and send it with its type's reliability (moves and
  // wheel unreliable; buttons, keys and clipboard reliable). 1 for an empty
  // recipient, 900 for clipboard text that is not UTF-8, else 0 once handed
  // to sendInputEvent. Run on the caller's thread.
  int32_t sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                        const std::string& connectionId) override;
  int32_t sendMouseButton(const std::string& toUser, const MouseButtonEvent& event,
                          const std::string& connectionId) override;
  int32_t sendMouseScroll(const std::string& toUser, const MouseScrollEvent& event,
                          const std::string& connectionId) override;
  int32_t sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                       const std::string& connectionId) override;
  int32_t sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                        const std::string& connectionId) override;
  // Binary user data of 1 to 65,536 bytes; `toUser` empty means every peer.
  // Runs on the caller's thread.
  int32_t sendData(const uint8_t* data, size_t size, const std::string& toUser, bool reliable,
                   const std::string& connectionId) override;
  // To the single peer of the current peer call; no signaling fallback.
  // Runs on the caller's (capturer's) thread.
  void sendCursorUpdate(const CursorUpdate& update) override;
  int32_t sendOverDataChannel(const std::shared_ptr<PeerHolder>& peer, const std::string& ch,
                              const std::string& m);
  int32_t sendBinaryOverDataChannel(const std::shared_ptr<PeerHolder>& peer, const uint8_t* data,
                                    size_t size);
  int32_t broadcastOverDataChannels(const SessionPtr& session, const uint8_t* data, size_t size);
  // Runs `send` with the session's signaling client while the session is in
  // a channel; ERR_NOT_IN_CHANNEL otherwise. Runs on the caller's thread.
  int32_t sendOverSignaling(const SessionPtr& session,
                            const std::function<int32_t(SignalingClient&)>& send);
  bool targetsHaveMultiplePeers() const;
  // The peer whose data channel carries a send to `toUser` (empty: the only
  // peer); null in GROUP calls, for a closed channel or several peers.
  std::shared_ptr<PeerHolder> dataChannelPeerFor(const SessionPtr& session,
                                                 const std::string& toUser) const;
  // Deliveries shared by the data channels and the signaling MESSAGE path;
  // free-threaded. Input events go to the input callback on "engine_input"
  // (warning when none is set); base64 binary is decoded strictly and handed
  // to the data callback like a binary frame; user text becomes
  // onMessageReceived on the default connection's handler.
  void deliverInputEvent(const std::string& fromUser, const std::string& json);
  void deliverBinaryMessage(const std::string& fromUser, const std::string& base64);
  void postUserMessage(const std::string& fromUser, const std::string& text);

  // ---- the peer side on "engine_ctrl" (engine_peer_callbacks.cc) ----
  void onOfferCreatedOnQueue(const std::string& peerId, const std::string& sdp);
  void onAnswerCreatedOnQueue(const std::string& peerId, const std::string& sdp);
  void onIceCandidateOnQueue(const std::string& peerId, const std::string& candidate,
                             const std::string& sdpMid, int sdpMLineIndex);
  // The connection-state policy per call type; `holderSerial` is the
  // reporting holder's serial().
  void onPeerConnectionStateChangedOnQueue(const std::string& peerId, PeerState state,
                                           uint64_t holderSerial);
  // A disconnected ONE_TO_ONE peer gets 15 s (scaled by the services' time
  // speed) to come back before it counts as failed. One deadline per engine;
  // every arm and clear moves the epoch on, so a late timer does nothing.
  void armPeerRecoverDeadline(const std::string& peerId, uint64_t holderSerial);
  void disarmPeerRecoverDeadline(const char* reason);
  void onPeerRecoverDeadline(uint64_t epoch);

  // ---- local media routing across sessions (engine_media_routing.cc) ----
  // One camera, one screen and one WebRTC stack serve all sessions. All run on
  // "engine_ctrl"; the queries take each lock only for their own read.
  // The first in-channel ONE_TO_ONE or MESH session by connection id, else "default".
  SessionPtr oneToOneSession() const;
  static bool screenOnOwnTrack(const ChannelSession& session);
  bool screenReplacesCamera() const;
  bool videoOut(const SessionPtr& session) const;
  SessionPtr groupCameraOwner() const;
  bool engineCameraWanted() const;
  bool screenWantedByAnySession() const;
  bool anySessionInChannel(const ChannelSession* except) const;
  void applyCameraDevices();
  void applyScreenShareToSessions();
  void applyMeshScreenToPeers();
  void applyVideoSendCaps();
  // The user's camera and screen-sharing switches as the routing reads them;
  // the camera and screen capture operations set them. Free-threaded.
  void setCameraEnabledFlag(bool enabled) { cameraEnabled_.store(enabled); }
  void setScreenSharingFlag(bool sharing) { screenSharing_.store(sharing); }
  // What the local video is: 0 camera, 1 screen. Free-threaded.
  int32_t localVideoSource() const;
  void setLocalVideoSource(int32_t source);
  // Routing read by the capture frame paths without locks.
  bool screenOnCameraTrack() const { return screenOnCamera_.load(); }
  bool meshScreenOnOwnTrack() const { return meshScreen_.load(); }
  bool cameraRunning() const { return cameraRunning_.load(); }
  std::shared_ptr<const std::vector<std::shared_ptr<GroupSessionController>>>
  screenFrameReceivers() const;

  // ---- local media effects (engine_media_hooks.cc) ----
  // Runs on "engine_ctrl". Camera routing, the group publisher's video
  // switch and the peers' video senders are applied.
  void applyEffectiveLocalVideo(const SessionPtr& session);
  // Hooks into local audio and remote subscriptions, which this build does
  // not have yet: they log at verbose level; local audio is only announced
  // (CONTROL). Run on "engine_ctrl".
  void applyEffectiveLocalAudio(const SessionPtr& session);
  void applyRemoteMediaOptions(const SessionPtr& session);
  // Installs on the camera capturer the callback that feeds the camera track
  // source of the current WebRTC stack (frames are dropped without one).
  void wireLocalVideoCallback();
  // The peer holders' share of the local media; all run on "engine_ctrl".
  size_t peerHolderCount() const;
  void setPeersLocalVideoSendEnabled(bool enabled);
  void setPeersScreenTrack(bool attach);
  void setPeersVideoSendCaps(const internal::PeerSendCaps& caps);
  void setCameraTrackContentHint(bool detailed);
  // Width and height of the camera track source's last frame; zeros when none.
  std::pair<int32_t, int32_t> cameraSourceFrameSize() const;

 private:
  void overrideAudioSourceFromConfig();
  void startFileLogging();
  void resolveSignalingUrl();
  void resolvePullEdge();
  void createDevices();
  void releaseSessionsMedia(const std::vector<SessionPtr>& sessions);
  void durationTimerLoop();
  void countCallSecond();
  internal::TarvikManager& tarvik() const;
  internal::InternalConfig& internalConfig() const;
  internal::AudioDeviceSelection& audioSelection() const;

  internal::EngineServices services_;

  internal::AtomicSharedPtr<const StatsTargets> statsTargets_;
  // Written by initialize under both apiLock_ and configLock_.
  mutable std::mutex configLock_;
  EngineConfig config_;

  mutable std::mutex endpointLock_;
  std::string signalingUrl_;
  bool signalingUrlUnresolved_ = false;
  std::string pullEdgeAddress_;

  mutable std::mutex encoderLock_;
  VideoEncoderConfig videoEncoderConfig_;
  bool dualStreamEnabled_ = false;
  std::atomic<int32_t> publishBitrateBps_;
  std::atomic<int32_t> publishWidth_;
  std::atomic<int32_t> publishHeight_;
  std::atomic<int32_t> publishFps_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> microphoneEnabled_{false};
  std::atomic<bool> cameraEnabled_{false};
  std::atomic<bool> cameraRunning_{false};
  std::atomic<bool> screenSharing_{false};
  std::string screenCaptureSource_;

  // Created once each, never replaced while the engine lives.
  internal::AtomicSharedPtr<internal::Executor> ctrl_;
  internal::AtomicSharedPtr<internal::Executor> cb_;
  internal::AtomicSharedPtr<internal::Executor> input_;
  internal::ControlThread ctrlThread_{ctrl_};

  // Event delivery; made with the engine, before anything can post.
  const std::unique_ptr<EngineEventsImpl> events_;

  // Sessions by connection id; "default" exists from construction on.
  const std::unique_ptr<SessionRegistry> sessionRegistry_;

  internal::AtomicSharedPtr<const std::vector<std::shared_ptr<GroupSessionController>>>
      screenFrameReceivers_;
  std::unique_ptr<IVideoCapturer> cameraCapturer_;
  std::unique_ptr<IAudioDevice> audioDevice_;
  std::unique_ptr<IVideoCapturer> screenCapturer_;

  // Call timer: the control lock serialises start and stop; the state lock
  // goes with the wake-up condition.
  std::mutex durationControlLock_;
  std::mutex durationStateLock_;
  std::condition_variable durationWake_;
  std::atomic<bool> durationRunning_{false};
  std::thread durationThread_;
  std::atomic<int32_t> volumeIndicationIntervalMs_{0};
  const int64_t clockOriginMs_;

  std::atomic<int32_t> audioSourceType_{AUDIO_SOURCE_MICROPHONE};
  uint64_t audioSinkRegistration_ = 0;

  std::mutex playbackDeviceLock_;
  bool playbackDeviceApplied_ = false;
  std::string appliedPlaybackDevice_;
  std::mutex recordingDeviceLock_;
  bool recordingDeviceApplied_ = false;
  std::string appliedRecordingDevice_;

  // The shared WebRTC stack; absent until a call needs it.
  std::unique_ptr<internal::EngineWebRtcContext> webrtc_;
  int32_t peerServerPeerId_ = -1;

  // One holder per remote user id across all sessions, and the recover
  // deadline; "engine_ctrl" only.
  PeerHolderMap peerHolders_{ctrlThread_};

  // Serialises initialize and release. The data-channel sends' signaling
  // fallback holds it while it uses a session's signaling client, which
  // release takes away under it.
  std::mutex apiLock_;


  // Data-channel callbacks; null when cleared.
  internal::AtomicSharedPtr<const InputEventCallback> inputEventCallback_;
  internal::AtomicSharedPtr<const DataCallback> dataCallback_;

  // Local media routing: the flags are read by the frame paths; the content
  // flag is "engine_ctrl" only.
  std::atomic<bool> screenOnCamera_{false};
  std::atomic<bool> meshScreen_{false};
  bool cameraTrackScreenContent_ = false;
  std::atomic<int32_t> localVideoSource_{0};
};

const char* audioSourceTypeToString(AudioSourceType type);

}  // namespace orvan
