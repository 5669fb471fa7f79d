// What the engine's components reach of the engine and of each other.
#pragma once

#include <cstddef>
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
class IDataMessaging;
class IAudioDevice;
class ILocalAudio;
class IRemoteMedia;
class IMediaRouter;
class IPeerCoordinator;
class PeerHolder;
class SessionRegistry;
struct VideoEncoderConfig;
class IParticipants;
class IRemoteControl;
class IAdminControl;
class IServerMessages;
class ITurnCredentialStore;
class IPublishPermissions;
class IScreenShare;
class IRoomSync;
class ISignalingDispatcher;
class IJoinFlow;
class ICallStatistics;
class ICallMonitor;
class IPeerServerMode;
class IVideoViews;
class GroupSessionController;

namespace internal {
class ControlThread;
class Executor;
struct EngineWebRtcContext;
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

  // ---- peers, media routing, messaging ----
  // One camera and one screen across sessions, and the local video state.
  virtual IMediaRouter& media() const = 0;
  // The shared WebRTC stack, or null before it is built and after it is
  // released. "engine_ctrl" (and the releasing thread).
  virtual internal::EngineWebRtcContext* webrtcContext() const = 0;
  // A copy of the current encoder configuration.
  virtual VideoEncoderConfig videoEncoderConfig() const = 0;
  // The peer holders, negotiation and the connection-state policy.
  virtual IPeerCoordinator& peers() const = 0;
  // Rebuilds the stack's ICE server list; "engine_ctrl".
  virtual void applyIceServers() = 0;
  // Republishes the lock-free record of peers and GROUP controllers.
  virtual void publishStatsTargets() = 0;
  // Input events, data and cursor updates over data channels.
  virtual IDataMessaging& messaging() const = 0;
  // The microphone switch, each session's audio, the media scrambling key.
  virtual ILocalAudio& localAudio() const = 0;
  // What each session receives: mutes, subscriptions, stream types.
  virtual IRemoteMedia& remoteMedia() const = 0;
  // The remote views, the local preview and the camera switch.
  virtual IVideoViews& views() const = 0;
  // The desktop capturer, the capture geometry and the frame interceptors.
  virtual IScreenShare& screenShare() const = 0;
  // The engine's own audio device, or null; made by initialize, dropped by
  // release.
  virtual IAudioDevice* platformAudioDevice() const = 0;
  // The peer holders as last published, read without locks. A reader locks
  // one per use and must drop it before the WebRTC stack goes, which waits
  // for every disposed holder to die. Free-threaded.
  virtual std::shared_ptr<const std::vector<std::weak_ptr<PeerHolder>>> peerTargets() const = 0;

  // ---- statistics and the call monitor ----
  // The sessions' statistics snapshots and the peers' reports.
  virtual ICallStatistics& statistics() const = 0;
  // Media states, network grades and volumes from the snapshots.
  virtual ICallMonitor& monitor() const = 0;

  // ---- dispatch and join flow ----
  // The inbound handlers (dispatch/), each owning its own state.
  virtual IParticipants& participants() = 0;
  virtual IRemoteControl& remoteControl() = 0;
  virtual IAdminControl& adminControl() = 0;
  virtual IServerMessages& serverMessages() = 0;
  virtual ITurnCredentialStore& turnStore() = 0;
  virtual IPublishPermissions& publishPermissions() = 0;
  // GROUP room synchronisation (roomsync/).
  virtual IRoomSync& roomSync() = 0;
  // Inbound envelopes to those handlers.
  virtual ISignalingDispatcher& dispatcher() = 0;
  // Joining and leaving (sessions/join_flow.h).
  virtual IJoinFlow& joinFlow() = 0;
  // One-to-one calls through a peer server (peerserver/).
  virtual IPeerServerMode& peerServer() = 0;

  // What the handlers and the join flow still reach in the facade. The
  // facade answers each with its member of the same name; media routing,
  // peers and messaging are reached through media(), peers() and messaging().
  // Runs `task` on "engine_ctrl"; dropped when that executor is gone.
  virtual void postControl(std::function<void()> task) = 0;
  // The engine's monotonic clock in milliseconds.
  virtual int64_t nowMs() const = 0;
  // The user's microphone switch; free-threaded.
  virtual bool microphoneEnabled() const = 0;
  // The source local audio follows: the one the living stack captures, else
  // the one the next stack is built for; free-threaded.
  virtual AudioSourceType audioSourceType() const = 0;
  // Leaves a connection as the public operation does (posted to "engine_ctrl").
  virtual ErrorCode leaveChannelEx(const std::string& connectionId) = 0;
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
  virtual void startDurationTimer() = 0;
  virtual void stopDurationTimer() = 0;
  virtual void clearStatsTargets() = 0;
  virtual bool initializeWebRTC() = 0;
  virtual bool webrtcInitialized() const = 0;
  virtual void releaseWebRTC() = 0;
  // Stops the audio device's capture and playback, if there is a device.
  virtual void stopAudioDevice() = 0;
  // A new GROUP call controller wired to the engine.s camera and WHEP player.
  virtual std::shared_ptr<GroupSessionController> createGroupController() = 0;
  // host:port of the media edge GROUP subscriptions use; empty when unknown.
  virtual std::string pullEdgeAddress() const = 0;
  // ---- end of dispatch and join flow ----
};

// "MICROPHONE", "LOOPBACK", "MIXED" ... or "UNKNOWN".
const char* audioSourceTypeToString(AudioSourceType type);

}  // namespace orvan
