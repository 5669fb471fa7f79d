// What the engine's components reach of the engine and of each other.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orvan {

class ChannelSession;
class IEngineEvents;
class IMediaRouter;
class SessionRegistry;
struct VideoEncoderConfig;

namespace internal {
class ControlThread;
class Executor;
struct EngineWebRtcContext;
struct PeerSendCaps;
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
  // The peer holders' share of the local media; "engine_ctrl" (the count and
  // the send caps also on the releasing thread).
  virtual size_t peerHolderCount() const = 0;
  virtual void setPeersLocalVideoSendEnabled(bool enabled) = 0;
  virtual void setPeersScreenTrack(bool attach) = 0;
  virtual void setPeersVideoSendCaps(const internal::PeerSendCaps& caps) = 0;
};

}  // namespace orvan
