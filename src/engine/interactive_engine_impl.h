// The interactive engine: the one implementation of IInteractiveEngine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/atomic_shared_ptr.h"
#include "engine/audio_device_selection.h"
#include "engine/callback_slot.h"
#include "engine/engine_services.h"
#include "orvan/interactive_engine.h"

// The WebRTC stack's declarations (buildAudioProcessing).
#include "api/scoped_refptr.h"
namespace webrtc {
class AudioProcessing;
}  // namespace webrtc

namespace orvan {

class GroupSessionController;
class PeerHolder;

namespace internal {
struct PeerSendCaps;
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
                                    public internal::IAudioDeviceSink {
 public:
  struct ChannelSession;
  using SessionPtr = std::shared_ptr<ChannelSession>;
  using Event = std::function<void(IEngineEventHandler*)>;
  using Task = std::function<void()>;

  // A session's channel and local user as other threads read them.
  struct Identity {
    std::string channelId;
    std::string userId;
  };

  // What the statistics sampler reads without a lock.
  struct StatsTargets {
    std::vector<std::shared_ptr<PeerHolder>> peers;
    std::map<const ChannelSession*, std::shared_ptr<GroupSessionController>> groups;
  };

  struct CallStatsSnapshot {
    StreamStats local;
    StreamStats downlink;
    std::map<std::string, StreamStats> perPeer;
  };

  // The shared WebRTC stack; absent until a call needs it.
  struct WebRTCContext;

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

  // ---- sessions (look-ups take the session-map lock only for the look-up;
  // an empty id means "default") ----
  SessionPtr sessionFor(const std::string& connectionId) const;
  SessionPtr defaultSession() const;
  // The session of `connectionId`, made (with a call state machine of its
  // own) when there is none.
  SessionPtr ensureSession(const std::string& connectionId);
  // Every session in byte order of connection id.
  std::vector<SessionPtr> sessionsSnapshot() const;
  std::vector<SessionPtr> groupSessionsInChannel() const;
  // Sets the in-channel flag and, when it changed, keeps the machine awake
  // exactly while some session of this engine is in a channel. Returns the
  // previous value.
  bool setInChannel(const SessionPtr& session, bool inChannel);
  void publishIdentity(const SessionPtr& session);
  void updateConnectionState(const SessionPtr& session, ConnectionState state, int32_t reason,
                             const std::string& message);
  void notifyError(const SessionPtr& session, ErrorCode code, const std::string& message);

  // ---- events ----
  // The session's handler, else the engine-wide one, is installed.
  bool hasEventHandler(const SessionPtr& session) const;
  bool hasEngineEventHandler() const;
  // To the session's handler when it has one, else to the engine-wide one.
  void postEvent(const SessionPtr& session, Event event);
  // To the engine-wide handler.
  void postEvent(Event event);
  // Once to every distinct handler of the engine and its sessions.
  void postEngineWideEvent(Event event);
  void postCallback(Task task);
  // Runs `task` on "engine_input", measuring its queue delay.
  void postInput(Task task);
  void notifyError(ErrorCode code, const std::string& message);
  void notifyWarning(WarningCode code, const std::string& message);

  struct InputQueueStats {
    uint64_t count = 0;
    uint64_t totalDelayUs = 0;
    uint64_t maxDelayUs = 0;
  };
  InputQueueStats inputQueueStats() const;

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
  // The caller holds the stats lock.
  void publishStatsSnapshotLocked(const SessionPtr& session);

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
  WebRTCContext* webrtcContext() const { return webrtc_.get(); }

  // ---- joining, leaving and inbound signaling (engine_join.cc,
  // engine_leave.cc, engine_dispatch.cc, engine_join_ok.cc); all run on
  // "engine_ctrl" ----
  enum SessionEndCause : int32_t {
    SESSION_END_USER_LEFT = 0,
    SESSION_END_SIGNALING_LOST = 1,  // lost, refused or never established
  };
  void joinChannelExOnCtrl(const std::string& connectionId, const std::string& channelId,
                           const std::string& userId, const std::string& token,
                           CallType callType, const ChannelMediaOptions& options);
  // Creates or re-points the session's signaling client and installs its callbacks.
  void prepareSessionSignaling(const SessionPtr& session);
  void sendJoin(const SessionPtr& session);
  void onJoinCompleted(const SessionPtr& session, bool reconnect, bool askedToPublish, int code,
                       const std::string& message);
  void onSignalingConnected(const SessionPtr& session);
  void onSignalingDisconnected(const SessionPtr& session, int code, const std::string& reason,
                               bool terminal);
  void onSignalingError(const SessionPtr& session, int code, const std::string& message);
  void leaveChannelExOnCtrl(const std::string& connectionId);
  void endSessionOnCtrl(const SessionPtr& session, SessionEndCause cause, int32_t reason,
                        const std::string& message, ErrorCode code);
  void reportSessionFailed(const SessionPtr& session, int32_t reason, const std::string& message,
                           ErrorCode code);
  // Decodes one inbound envelope and routes it by `type`; never throws.
  void onSignalingMessage(const SessionPtr& session, const std::string& type,
                          const std::string& text);
  void onJoinOk(const SessionPtr& session, const std::string& text);
  void onAuthOk(const SessionPtr& session, const std::string& text);

  // ---- inbound handlers whose machinery is not built yet
  // (engine_pending_handlers.cc: each logs at verbose level and does nothing);
  // move one out of that file when its work is built ----
  void onRoomUpdate(const SessionPtr& session, const nlohmann::json& payload);
  void onRoomSnapshot(const SessionPtr& session, const nlohmann::json& payload);
  void onRoomDigest(const SessionPtr& session, const nlohmann::json& payload);
  void onReady(const SessionPtr& session, const std::string& role, const std::string& peerId);
  void onOffer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onAnswer(const SessionPtr& session, const std::string& from, const std::string& sdp);
  void onIceCandidateReceived(const SessionPtr& session, const std::string& from,
                              const std::string& payloadText);
  void onMeshJoin(const SessionPtr& session, const std::string& userId,
                  const nlohmann::json& payload);
  void onUserJoined(const SessionPtr& session, const std::string& userId);
  void onUserLeft(const SessionPtr& session, const std::string& userId, int32_t reason);
  void seedRemoteMediaState(const SessionPtr& session, const std::string& userId,
                            const nlohmann::json& seed);
  void announceSeededMediaState(const SessionPtr& session, const std::string& userId);
  void onRemoteControl(const SessionPtr& session, const std::string& from,
                       const std::string& payloadText);
  void handleAdminControl(const SessionPtr& session, const std::string& payloadText);
  void rejectPublish(const SessionPtr& session);
  void onMessageReceived(const SessionPtr& session, const std::string& from,
                         const std::string& message, const std::string& ch);
  void handleForceLeave(const SessionPtr& session, const std::string& payloadText);
  void onTokenWillExpire(const SessionPtr& session, int64_t seconds);
  void onTokenExpired(const SessionPtr& session);
  void disposeAllPeerHolders();
  void stopScreenCapture(int32_t displayId);

  // ---- TURN credentials and join permissions (engine_turn_permissions.cc) ----
  // The latest TURN server handed out by signaling; one record per engine.
  struct TurnCredentials {
    std::vector<std::string> uris;
    std::string username;
    std::string credential;  // never logged
  };
  // Replaces the record when `payload` has a `turn` object. Runs on "engine_ctrl".
  void parseTurnCredentials(const nlohmann::json& payload);
  // A copy of the current record; free-threaded.
  TurnCredentials turnCredentials() const;
  // Applies JOIN_OK's publish permissions. Throws nlohmann::json::type_error for
  // a permission member that is not a boolean: the dispatcher's guard then ends
  // the JOIN_OK handling. Runs on "engine_ctrl".
  void handleJoinPermissions(const SessionPtr& session, const std::string& payloadText);
  // Stores both permissions; only when one changed re-applies local media and
  // tells the application. `acknowledge` sends ADMIN_ACK "applied" even when
  // nothing changed. Runs on "engine_ctrl".
  void applyAdminPermission(const SessionPtr& session, bool audioAllowed, bool videoAllowed,
                            const std::string& source, bool acknowledge,
                            const std::string& commandId);
  // Opens the group publish gate for state 2; reports only real changes. Runs on "engine_ctrl".
  void setPublishState(const SessionPtr& session, PublishState state, PublishStateReason reason);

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
  // Runs on "engine_ctrl". Camera routing and the group publisher's video
  // switch are applied; the peer and track effects are hooks below.
  void applyEffectiveLocalVideo(const SessionPtr& session);
  // Hooks into local audio, remote subscriptions, CONTROL announcements and
  // peer connections, which this build does not have yet: they log at verbose
  // level and have no effect. Run on "engine_ctrl".
  void applyEffectiveLocalAudio(const SessionPtr& session);
  void applyRemoteMediaOptions(const SessionPtr& session);
  void sendCameraState(const SessionPtr& session);
  // Installs on the camera capturer the callback that feeds the camera track
  // source and the local preview.
  void wireLocalVideoCallback();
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
  void recomputeSleepPrevention();
  void durationTimerLoop();
  void countCallSecond();
  std::shared_ptr<internal::Executor> controlExecutor() const { return ctrl_.load(); }
  std::shared_ptr<internal::Executor> callbackExecutor() const { return cb_.load(); }
  std::shared_ptr<internal::Executor> inputExecutor() const { return input_.load(); }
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

  internal::CallbackSlot<IEngineEventHandler> engineSlot_;

  mutable std::mutex sessionMapLock_;
  std::map<std::string, SessionPtr> sessions_;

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

  // Guards the sessions' remote-media maps and local media states.
  mutable std::mutex remoteStateLock_;
  std::string vhost_;
  std::atomic<int32_t> audioSourceType_{AUDIO_SOURCE_MICROPHONE};
  uint64_t audioSinkRegistration_ = 0;

  std::mutex playbackDeviceLock_;
  bool playbackDeviceApplied_ = false;
  std::string appliedPlaybackDevice_;
  std::mutex recordingDeviceLock_;
  bool recordingDeviceApplied_ = false;
  std::string appliedRecordingDevice_;

  std::unique_ptr<WebRTCContext> webrtc_;
  int32_t peerServerPeerId_ = -1;

  // Serialises initialize and release.
  std::mutex apiLock_;
  // Guards the sessions' statistics records.
  mutable std::mutex statsLock_;

  std::atomic<uint64_t> inputCount_{0};
  std::atomic<uint64_t> inputTotalDelayUs_{0};
  std::atomic<uint64_t> inputMaxDelayUs_{0};

  // TURN credentials from signaling.
  mutable std::mutex turnLock_;
  TurnCredentials turnCredentials_;
  // Local media routing: the flags are read by the frame paths; the content
  // flag is "engine_ctrl" only; the video source is under remoteStateLock_.
  std::atomic<bool> screenOnCamera_{false};
  std::atomic<bool> meshScreen_{false};
  bool cameraTrackScreenContent_ = false;
  int32_t localVideoSource_ = 0;
};

const char* audioSourceTypeToString(AudioSourceType type);

}  // namespace orvan
