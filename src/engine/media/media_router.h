// Where the engine's one camera and one screen go across channel sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;
class GroupSessionController;
class IVideoCapturer;

// One camera, one screen and one WebRTC stack serve all sessions: this
// decides which session sends what, drives the capturers, the GROUP
// publishers' switches and the peers' video senders, and keeps each
// session's local video state.
//
// Threads: the apply... methods and the capturer calls run on "engine_ctrl"
// (applyVideoSendCaps and the capturer hand-over also on the releasing thread
// or under the engine's API lock); the queries and switches are free-threaded
// and take each session's lock only for their own read.
class IMediaRouter {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;
  using GroupList = std::vector<std::shared_ptr<GroupSessionController>>;

  // What the local video is (localVideoSource).
  static constexpr int32_t kLocalVideoCamera = 0;
  static constexpr int32_t kLocalVideoScreen = 1;

  virtual ~IMediaRouter() = default;

  // ---- routing queries ----
  // The first in-channel ONE_TO_ONE or MESH session by connection id, else "default".
  virtual SessionPtr oneToOneSession() const = 0;
  virtual bool screenReplacesCamera() const = 0;
  virtual bool videoOut(const SessionPtr& session) const = 0;
  virtual SessionPtr groupCameraOwner() const = 0;
  virtual bool screenWantedByAnySession() const = 0;
  virtual bool anySessionInChannel(const ChannelSession* except) const = 0;
  // The engine's own camera should run: the switch is on, the screen does
  // not replace the camera and no GROUP session captures it.
  virtual bool engineCameraWanted() const = 0;

  // ---- the user's switches and the local video source ----
  virtual bool cameraEnabled() const = 0;
  virtual bool screenSharing() const = 0;
  virtual void setCameraEnabledFlag(bool enabled) = 0;
  virtual void setScreenSharingFlag(bool sharing) = 0;
  virtual int32_t localVideoSource() const = 0;
  virtual void setLocalVideoSource(int32_t source) = 0;

  // ---- routing read by the frame paths and the peer holders ----
  virtual bool screenOnCameraTrack() const = 0;
  virtual bool meshScreenOnOwnTrack() const = 0;
  virtual bool cameraRunning() const = 0;
  // The camera track carries screen content. "engine_ctrl" or the releasing thread.
  virtual bool cameraTrackScreenContent() const = 0;
  virtual std::shared_ptr<const GroupList> screenFrameReceivers() const = 0;

  // ---- applying the routing ("engine_ctrl") ----
  virtual void applyCameraDevices() = 0;
  virtual void applyScreenShareToSessions() = 0;
  virtual void applyMeshScreenToPeers() = 0;
  virtual void applyVideoSendCaps() = 0;
  // Camera routing, the group publisher's video switch and the peers' video
  // senders for `session`.
  virtual void applyEffectiveLocalVideo(const SessionPtr& session) = 0;
  // Forwarded to the local audio and remote media components (kept here so
  // that the callers of the routing need not know them).
  virtual void applyEffectiveLocalAudio(const SessionPtr& session) = 0;
  virtual void applyRemoteMediaOptions(const SessionPtr& session) = 0;
  // Installs on the camera the callback that feeds the camera track source
  // of the current WebRTC stack (frames are dropped without one).
  virtual void wireLocalVideoCallback() = 0;

  // ---- local video state ----
  // Posts onLocalVideoStateChanged only when state or reason changed. Free-threaded.
  virtual void setLocalVideoState(const SessionPtr& session, LocalVideoState state,
                                  LocalVideoStateReason reason) = 0;
  // The camera stopped on its own: every session is marked failed while the
  // camera is switched on.
  virtual void onCameraFailed(LocalVideoStateReason reason) = 0;

  // ---- the capturers (initialize, leave and release) ----
  virtual void setCameraCapturer(std::unique_ptr<IVideoCapturer> camera) = 0;
  // The engine's camera, or null; made by initialize, dropped by release.
  virtual IVideoCapturer* cameraCapturer() const = 0;
  virtual void stopScreenCapturer() = 0;
  // Stops and drops both capturers; screen sharing ends.
  virtual void releaseCapturers() = 0;
  virtual void clearScreenFrameReceivers() = 0;
};

}  // namespace orvan
