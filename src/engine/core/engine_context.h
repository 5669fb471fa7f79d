// What the engine's components reach of the engine and of each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvan {

class ChannelSession;
class IEngineEvents;
class IDataMessaging;
class IMediaRouter;
class IPeerCoordinator;
class PeerHolder;
class SessionRegistry;
struct VideoEncoderConfig;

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
  // Announce what the session sends (CONTROL); "engine_ctrl".
  virtual void sendCameraState(const SessionPtr& session) = 0;
  virtual void sendAudioState(const SessionPtr& session) = 0;
  // The peer holders, negotiation and the connection-state policy.
  virtual IPeerCoordinator& peers() const = 0;
  // Rebuilds the stack's ICE server list; "engine_ctrl".
  virtual void applyIceServers() = 0;
  // Republishes the lock-free record of peers and GROUP controllers.
  virtual void publishStatsTargets() = 0;
  // Participants and their announced media states; "engine_ctrl".
  virtual void onUserJoined(const SessionPtr& session, const std::string& userId) = 0;
  virtual void seedRemoteMediaState(const SessionPtr& session, const std::string& userId,
                                    const nlohmann::json& seed) = 0;
  virtual void announceSeededMediaState(const SessionPtr& session,
                                        const std::string& userId) = 0;
  // Input events, data and cursor updates over data channels.
  virtual IDataMessaging& messaging() const = 0;
  // The peer holders as last published, read without locks. A reader locks
  // one per use and must drop it before the WebRTC stack goes, which waits
  // for every disposed holder to die. Free-threaded.
  virtual std::shared_ptr<const std::vector<std::weak_ptr<PeerHolder>>> peerTargets() const = 0;
};

}  // namespace orvan
