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
#include "rtc/audio_devices.h"
#include "engine/media/audio_device_selection.h"
#include "engine/media/local_audio_impl.h"
#include "engine/media/media_router_impl.h"
#include "engine/media/remote_media_impl.h"
#include "engine/messaging/data_messaging_impl.h"
#include "engine/views/video_views_impl.h"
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
#include "engine/dispatch/publish_permissions_impl.h"
#include "engine/dispatch/remote_control_impl.h"
#include "engine/dispatch/server_messages_impl.h"
#include "engine/dispatch/signaling_dispatcher_impl.h"
#include "engine/dispatch/turn_credential_store_impl.h"
#include "engine/roomsync/room_sync_impl.h"
#include "engine/screenshare/screen_share_impl.h"
#include "engine/sessions/join_flow_impl.h"
// ---- end of dispatch and join flow ----
#include "engine/peers/peer_holder.h"
#include "engine/peerserver/peer_server_mode_impl.h"
#include "engine/peers/peer_coordinator_impl.h"
#include "engine/peers/peer_holder_map.h"
#include "engine/stats/call_monitor_impl.h"
#include "engine/stats/call_statistics_impl.h"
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
struct RtcStackOptions;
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
                                    public internal::IAudioDeviceSink {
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
                          const ChannelMediaOptions& options,
                          IEngineEventHandler* handler) override;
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
  ErrorCode setAudioSourceType(AudioSourceType type) override;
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
  ErrorCode kickUser(const std::string& userId, const std::string& connectionId) override;
  CaptureGeometry getCaptureGeometry() const override;
  ErrorCode startScreenCapture(int32_t screenId, const DesktopCaptureConfig& config) override;
  ErrorCode stopScreenCapture(int32_t screenId) override;
  std::vector<ScreenInfo> getAvailableScreens() const override;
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
  ErrorCode configurePeerServer(const std::string& deviceId) override;
  ErrorCode answerPeerCall(int32_t peerId, bool accept) override;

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
  IRoomSync& roomSync() override { return *roomSync_; }
  ISignalingDispatcher& dispatcher() override { return *dispatcher_; }
  IJoinFlow& joinFlow() override { return *joinFlow_; }
  IPeerServerMode& peerServer() override { return *peerServer_; }
  bool dualStreamEnabled() const override;
  void setResolvedSignalingUrl(const std::string& url) override;
  double signalingTimeSpeed() const override { return services_.signalingTimeSpeed; }
  bool webrtcInitialized() const override;
  void stopAudioDevice() override;
  bool microphoneEnabled() const override { return localAudio_->microphoneEnabled(); }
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
  const std::unique_ptr<RoomSyncImpl> roomSync_ = std::make_unique<RoomSyncImpl>(*this);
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
  std::string pullEdgeAddress() const override;
  std::shared_ptr<GroupSessionController> createGroupController() override;
  // The source local audio follows: the one the stack captures while it
  // lives, else the one the next build uses. Free-threaded.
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
  // initializeWebRTC's steps: the stack's threads, codecs and audio for this
  // source; the camera, screen and audio tracks (false when one that calls
  // need cannot be made).
  internal::RtcStackOptions rtcStackOptions(AudioSourceType sourceType);
  bool createLocalTracks(internal::EngineWebRtcContext& ctx, AudioSourceType sourceType,
                         bool echoDoneInAdm);
  // A source type set while the stack lives: switched in the stack's capture
  // when the stack was built for the same scene, else left to the next build.
  void applyAudioSourceToStack(AudioSourceType type);
  // The stack, or null before initializeWebRTC and after releaseWebRTC.
  internal::EngineWebRtcContext* webrtcContext() const { return webrtc_.get(); }


 private:
  void overrideAudioSourceFromConfig();
  void startFileLogging();
  void resolveSignalingUrl();
  void resolvePullEdge();
  void createDevices();
  void releaseSessionsMedia(const std::vector<SessionPtr>& sessions);
  void durationTimerLoop();
  void countCallSecond();
  // Hands one monitor pass to "engine_ctrl", unless the last one still waits.
  void postMonitorTick(int64_t nowMs);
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
  std::atomic<int32_t> publishBitrateBps_;
  std::atomic<int32_t> publishWidth_;
  std::atomic<int32_t> publishHeight_;
  std::atomic<int32_t> publishFps_;

  std::atomic<bool> initialized_{false};

  // Created once each, never replaced while the engine lives.
  internal::AtomicSharedPtr<internal::Executor> ctrl_;
  internal::AtomicSharedPtr<internal::Executor> cb_;
  internal::AtomicSharedPtr<internal::Executor> input_;
  internal::ControlThread ctrlThread_{ctrl_};

  // Event delivery; made with the engine, before anything can post.
  const std::unique_ptr<EngineEventsImpl> events_;

  // Sessions by connection id; "default" exists from construction on.
  const std::unique_ptr<SessionRegistry> sessionRegistry_;

  std::unique_ptr<IAudioDevice> audioDevice_;

  // Call timer: the control lock serialises start and stop; the state lock
  // goes with the wake-up condition.
  std::mutex durationControlLock_;
  std::mutex durationStateLock_;
  std::condition_variable durationWake_;
  std::atomic<bool> durationRunning_{false};
  std::thread durationThread_;
  std::atomic<int32_t> volumeIndicationIntervalMs_{0};
  std::atomic<bool> monitorTickPending_{false};
  const int64_t clockOriginMs_;

  // The source the next stack build captures (setAudioSourceType, the
  // internal configuration), and the one the living stack captures (-1
  // without a stack; written on "engine_ctrl").
  static constexpr int32_t kNoStackAudioSource = -1;
  std::atomic<int32_t> audioSourceType_{AUDIO_SOURCE_MICROPHONE};
  std::atomic<int32_t> stackAudioSource_{kNoStackAudioSource};
  uint64_t audioSinkRegistration_ = 0;

  std::mutex playbackDeviceLock_;
  bool playbackDeviceApplied_ = false;
  std::string appliedPlaybackDevice_;
  std::mutex recordingDeviceLock_;
  bool recordingDeviceApplied_ = false;
  std::string appliedRecordingDevice_;

  // The shared WebRTC stack; absent until a call needs it.
  std::unique_ptr<internal::EngineWebRtcContext> webrtc_;
  // The stack's audio device module observed for capture failures while the
  // stack lives ("engine_ctrl").
  std::unique_ptr<internal::CaptureFailureObservation> captureFailures_;

  // Serialises initialize and release.
  std::mutex apiLock_;


  // ---- peers, media routing, messaging ----
 public:
  IMediaRouter& media() const override { return *media_; }
  ICallStatistics& statistics() const override { return *statistics_; }
  ICallMonitor& monitor() const override { return *monitor_; }
  VideoEncoderConfig videoEncoderConfig() const override;
  // The camera capturer's failure report. Runs on "engine_ctrl".
  void onCameraCaptureFailed(int32_t code, const std::string& message);
  // A capture failure (an AudioSourceError value) or recovery (0) of the
  // stack's audio device module, as every session's local audio state.
  // Runs on "engine_ctrl".
  void broadcastLocalAudioState(int32_t error, const std::string& detail);
  // The posted half of setVideoEncoderConfiguration.
  void setVideoEncoderConfigurationOnCtrl(const VideoEncoderConfig& config);
  IPeerCoordinator& peers() const override { return *peers_; }
  IDataMessaging& messaging() const override { return *messaging_; }
  ILocalAudio& localAudio() const override { return *localAudio_; }
  IRemoteMedia& remoteMedia() const override { return *remoteMedia_; }
  IVideoViews& views() const override { return *views_; }
  IScreenShare& screenShare() const override { return *screenShare_; }
  IAudioDevice* platformAudioDevice() const override { return audioDevice_.get(); }
  std::shared_ptr<const std::vector<std::weak_ptr<PeerHolder>>> peerTargets() const override;
  // The data-channel operations, run by the messaging component.
  void setInputEventCallback(InputEventCallback callback) override {
    messaging_->setInputEventCallback(std::move(callback));
  }
  void setMemberArrivalCallback(MemberArrivalCallback callback) override {
    messaging_->setMemberArrivalCallback(std::move(callback));
  }
  void setDataCallback(DataCallback callback) override {
    messaging_->setDataCallback(std::move(callback));
  }
  void sendInputEvent(const std::string& toUser, const std::string& json,
                      const std::string& connectionId, bool reliable) override {
    messaging_->sendInputEvent(toUser, json, connectionId, reliable);
  }
  int32_t sendMouseMove(const std::string& toUser, const MouseMoveEvent& event,
                        const std::string& connectionId) override {
    return messaging_->sendMouseMove(toUser, event, connectionId);
  }
  int32_t sendMouseButton(const std::string& toUser, const MouseButtonEvent& event,
                          const std::string& connectionId) override {
    return messaging_->sendMouseButton(toUser, event, connectionId);
  }
  int32_t sendMouseScroll(const std::string& toUser, const MouseScrollEvent& event,
                          const std::string& connectionId) override {
    return messaging_->sendMouseScroll(toUser, event, connectionId);
  }
  int32_t sendKeyboard(const std::string& toUser, const KeyboardEvent& event,
                       const std::string& connectionId) override {
    return messaging_->sendKeyboard(toUser, event, connectionId);
  }
  int32_t sendClipboard(const std::string& toUser, const ClipboardEvent& event,
                        const std::string& connectionId) override {
    return messaging_->sendClipboard(toUser, event, connectionId);
  }
  int32_t sendData(const uint8_t* data, size_t size, const std::string& toUser, bool reliable,
                   const std::string& connectionId) override {
    return messaging_->sendData(data, size, toUser, reliable, connectionId);
  }
  void sendCursorUpdate(const CursorUpdate& update) override {
    messaging_->sendCursorUpdate(update);
  }

 private:
  // Made with the engine, after everything they reach through the context.
  const std::unique_ptr<CallStatisticsImpl> statistics_ =
      std::make_unique<CallStatisticsImpl>(*this);
  const std::unique_ptr<CallMonitorImpl> monitor_ = std::make_unique<CallMonitorImpl>(*this);
  // Before the media router: the camera's frame callback reads the preview.
  const std::unique_ptr<VideoViewsImpl> views_ = std::make_unique<VideoViewsImpl>(*this);
  const std::unique_ptr<MediaRouterImpl> media_;
  const std::unique_ptr<PeerCoordinatorImpl> peers_;
  const std::unique_ptr<DataMessagingImpl> messaging_;
  const std::unique_ptr<LocalAudioImpl> localAudio_;
  const std::unique_ptr<RemoteMediaImpl> remoteMedia_;
  const std::unique_ptr<PeerServerModeImpl> peerServer_ =
      std::make_unique<PeerServerModeImpl>(*this, services_.timeSpeed);
  const std::unique_ptr<ScreenShareImpl> screenShare_ =
      std::make_unique<ScreenShareImpl>(*this, services_.createDesktopCapturer);
};


}  // namespace orvan
