// Where the engine's one camera and one screen go when several channel
// sessions exist, the camera track and its frames, and the send limits of
// the peer connections. Local audio and remote subscriptions go through
// hooks that have no effect until those exist.
#include "engine/media/media_router_impl.h"

#include <algorithm>

#include "engine/core/control_thread.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/events/engine_events.h"
#include "engine/group_session_controller.h"
#include "engine/media/local_audio.h"
#include "engine/media/remote_media.h"
#include "engine/media/video_send_caps.h"
#include "engine/screenshare/screen_share.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "engine/dispatch/remote_control.h"
#include "engine/views/video_views.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "platform/video_capturer.h"
#include "rtc/video_frame_conversion.h"

namespace orvan {
namespace {

constexpr char kBweSection[] = "bwe";
constexpr char kMeshUncappedKey[] = "mesh_uncapped";

// The capturer's last error as a local video reason.
LocalVideoStateReason CameraFailureReason(int32_t code) {
  if (code == CAMERA_ERROR_DEVICE_BUSY) return LOCAL_VIDEO_REASON_DEVICE_BUSY;
  if (code == CAMERA_ERROR_PERMISSION_DENIED) return LOCAL_VIDEO_REASON_NO_PERMISSION;
  return LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
}

}  // namespace

MediaRouterImpl::MediaRouterImpl(IEngineContext& context, internal::InternalConfig& config)
    : context_(context), config_(config) {}

MediaRouterImpl::~MediaRouterImpl() = default;

// ---- routing queries ----

MediaRouterImpl::SessionPtr MediaRouterImpl::oneToOneSession() const {
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    const CallType type = session->callType();
    if ((type == ONE_TO_ONE || type == MESH) && session->inChannel()) return session;
  }
  return context_.sessions().defaultSession();
}

bool MediaRouterImpl::screenOnOwnTrack(const ChannelSession& session) {
  return session.callType() == MESH && session.options().separateScreenTrack;
}

bool MediaRouterImpl::screenReplacesCamera() const {
  if (localVideoSource() != kLocalVideoScreen) return false;
  const SessionPtr peer = oneToOneSession();
  if (!peer || !peer->inChannel() || peer->callType() != MESH) return true;
  return !peer->options().separateScreenTrack;
}

MediaRouterImpl::SessionPtr MediaRouterImpl::groupCameraOwner() const {
  const std::vector<SessionPtr> groups = context_.sessions().groupSessionsInChannel();
  for (const SessionPtr& session : groups) {
    bool videoAllowed = false;
    videoAllowed = session->videoAllowed();
    if (videoAllowed && session->publishVideo()) return session;
  }
  return groups.empty() ? nullptr : groups.front();
}

bool MediaRouterImpl::engineCameraWanted() const {
  // GROUP sessions capture the camera through their publisher.
  return cameraEnabled_.load() && !screenReplacesCamera() &&
         context_.sessions().groupSessionsInChannel().empty();
}

bool MediaRouterImpl::screenWantedByAnySession() const {
  if (!screenSharing_.load()) return false;
  const SessionPtr peer = oneToOneSession();
  if (peer && peer->inChannel()) return true;
  return !context_.sessions().groupSessionsInChannel().empty();
}

bool MediaRouterImpl::anySessionInChannel(const ChannelSession* except) const {
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    if (session.get() != except && session->inChannel()) return true;
  }
  return false;
}

bool MediaRouterImpl::videoOut(const SessionPtr& session) const {
  if (!session) return false;
  bool candidate = screenSharing_.load();
  if (!candidate && cameraEnabled_.load() && !screenReplacesCamera()) {
    candidate = session->callType() != GROUP || session == groupCameraOwner();
  }
  if (!candidate) return false;
  bool videoAllowed = false;
  videoAllowed = session->videoAllowed();
  return videoAllowed && session->publishVideo();
}

bool MediaRouterImpl::cameraTrackScreenContent() const {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  return cameraTrackScreenContent_;
}

std::shared_ptr<const MediaRouterImpl::GroupList> MediaRouterImpl::screenFrameReceivers() const {
  return screenFrameReceivers_.load();
}

// ---- applying the routing ----

void MediaRouterImpl::applyCameraDevices() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool wanted = engineCameraWanted();
  const SessionPtr owner = groupCameraOwner();

  if (!wanted && cameraCapturer_ && cameraRunning_.load()) {
    cameraCapturer_->setFrameCallback({});
    cameraCapturer_->stopCapture();
    cameraRunning_.store(false);
  }

  const bool cameraEnabled = cameraEnabled_.load();
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    if (const auto group = session->group()) {
      group->setCameraEnabled(cameraEnabled && session == owner);
    }
  }

  if (!wanted || !cameraCapturer_ || cameraRunning_.load()) return;
  CaptureConfig capture;
  {
    const VideoEncoderConfig encoder = context_.videoEncoderConfig();
    capture.width = encoder.width;
    capture.height = encoder.height;
    capture.fps = encoder.frameRate;
  }
  if (const SessionPtr defaults = context_.sessions().defaultSession()) {
    capture.facing = defaults->options().reserved;
  }
  capture.deviceId.clear();

  const int32_t initResult = cameraCapturer_->initialize(capture);
  const int32_t startResult = initResult == 0 ? cameraCapturer_->startCapture() : -1;
  if (initResult == 0 && startResult == 0) {
    wireLocalVideoCallback();
    cameraRunning_.store(true);
    return;
  }
  RTC_LOG(LS_ERROR) << "Camera not available (initialize=" << initResult
                    << ", startCapture=" << startResult << ")";
  const LocalVideoStateReason reason = CameraFailureReason(cameraCapturer_->lastError());
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    setLocalVideoState(session, LOCAL_VIDEO_STATE_FAILED, reason);
  }
}

void MediaRouterImpl::applyScreenShareToSessions() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool sharing = screenSharing_.load();
  const SessionPtr peer = oneToOneSession();
  const bool peerSharing = sharing && peer && peer->inChannel();
  bool ownTrack = false;
  if (peerSharing && screenOnOwnTrack(*peer)) ownTrack = videoOut(peer);

  screenOnCamera_.store(peerSharing && !ownTrack);
  if (meshScreen_.exchange(ownTrack) != ownTrack) {
    if (const auto executor = context_.controlExecutor()) {
      executor->post([this] { applyMeshScreenToPeers(); });
    }
  }

  auto receivers = std::make_shared<GroupList>();
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    const auto group = session->group();
    if (!group) continue;
    group->setScreenShareActive(sharing);
    if (sharing) receivers->push_back(group);
  }
  screenFrameReceivers_.store(std::move(receivers));
}

void MediaRouterImpl::applyMeshScreenToPeers() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const bool on = meshScreen_.load();
  RTC_LOG(LS_INFO) << "[Mesh] screen share " << (on ? "on" : "off") << " for "
                   << context_.peers().peerHolderCount() << " peer(s)";
  // Without a WebRTC stack there is no screen track to hand out.
  context_.peers().setPeersScreenTrack(on && context_.webrtcContext() != nullptr);
  applyVideoSendCaps();
}

void MediaRouterImpl::applyVideoSendCaps() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  const SessionPtr peer = oneToOneSession();
  if (!peer) return;
  const CallType type = peer->callType();
  if (type == GROUP) return;

  const VideoEncoderConfig encoder = context_.videoEncoderConfig();
  const int32_t requested = internal::RequestedVideoBps(encoder.maxBitrate);

  if (type == ONE_TO_ONE) {
    internal::PeerSendCaps caps;
    caps.videoMaxBps = requested;
    caps.videoMinBps = encoder.minBitrate;
    caps.videoMaxFps = encoder.frameRate;
    caps.screenContent = cameraTrackScreenContent_;
    caps.scaleDown = 1.0;
    context_.peers().setPeersVideoSendCaps(caps);
    return;
  }

  internal::MeshSendInputs in;
  in.maxBitrateBps = encoder.maxBitrate;
  in.peers = static_cast<int32_t>(context_.peers().peerHolderCount());
  in.ownScreenTrack = meshScreen_.load();
  in.screenOnCameraTrack = cameraTrackScreenContent_;
  in.uncapped = config_.getString(kBweSection, kMeshUncappedKey) == "on";
  in.fps = encoder.frameRate;
  const auto [frameWidth, frameHeight] = cameraSourceFrameSize();
  in.longEdge = internal::CameraLongEdge(frameWidth, frameHeight, encoder.width, encoder.height);
  context_.peers().setPeersVideoSendCaps(internal::ComputeMeshSendCaps(in));
}

// ---- local media effects ----

void MediaRouterImpl::applyEffectiveLocalVideo(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (!session) return;
  applyCameraDevices();
  const bool out = videoOut(session);
  if (const auto group = session->group()) group->setPublishVideoEnabled(out);
  context_.peers().setPeersLocalVideoSendEnabled(out);
  if (session == oneToOneSession()) {
    // The camera track carries the screen unless MESH sends it on a track of its own.
    const bool detailed = localVideoSource() == kLocalVideoScreen && !meshScreen_.load();
    setCameraTrackContentHint(detailed);
    if (detailed != cameraTrackScreenContent_) {
      cameraTrackScreenContent_ = detailed;
      applyVideoSendCaps();
    }
  }
  // The preview stays as it is while something feeds it.
  if (!screenSharing_.load() && !cameraRunning_.load() && !(cameraEnabled_.load() && groupCameraOwner())) {
    if (const auto preview = context_.views().localRenderer()) preview->clear();
  }
  context_.remoteControl().sendCameraState(session);
}

void MediaRouterImpl::applyEffectiveLocalAudio(const SessionPtr& session) {
  context_.localAudio().applyEffectiveLocalAudio(session);
}

void MediaRouterImpl::applyRemoteMediaOptions(const SessionPtr& session) {
  context_.remoteMedia().applyRemoteMediaOptions(session);
}

void MediaRouterImpl::wireLocalVideoCallback() {
  if (!cameraCapturer_) return;
  // The callback holds the source itself: the stack may be released while
  // the capturer still delivers, and a source without sinks drops frames.
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  const internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (webrtc && webrtc->initialized) source = webrtc->cameraSource;
  // The preview is read afresh for every frame (setupLocalVideo swaps it).
  cameraCapturer_->setFrameCallback([this, source](const std::shared_ptr<IVideoFrame>& frame) {
    if (!frame || !cameraEnabled_.load()) return;
    if (!meshScreen_.load()) {
      if (const auto preview = context_.views().localRenderer()) preview->renderFrame(frame);
    }
    if (!source || screenOnCamera_.load()) return;
    if (const auto converted = internal::ToWebRtcVideoFrame(*frame))
      source->deliverFrame(*converted);
  });
}

void MediaRouterImpl::setCameraTrackContentHint(bool detailed) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc || !webrtc->videoTrack) return;
  if (webrtc->cameraSource) webrtc->cameraSource->setScreencast(detailed);
  webrtc->videoTrack->set_content_hint(detailed
                                           ? webrtc::VideoTrackInterface::ContentHint::kDetailed
                                           : webrtc::VideoTrackInterface::ContentHint::kNone);
}

std::pair<int32_t, int32_t> MediaRouterImpl::cameraSourceFrameSize() const {
  const internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc || !webrtc->cameraSource) return {0, 0};
  return webrtc->cameraSource->lastFrameSize();
}

// ---- local video state ----

void MediaRouterImpl::setLocalVideoState(const SessionPtr& session, LocalVideoState state,
                                         LocalVideoStateReason reason) {
  const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
    if (media.localVideoState == state && media.localVideoReason == reason) return false;
    media.localVideoState = state;
    media.localVideoReason = reason;
    return true;
  });
  if (!changed) return;
  RTC_LOG(LS_INFO) << "Local video state -> " << static_cast<int>(state)
                   << " reason=" << static_cast<int>(reason);
  IEngineEvents& events = context_.events();
  if (!events.hasEventHandler(session)) return;
  events.postEvent(session, [state, reason](IEngineEventHandler* handler) {
    handler->onLocalVideoStateChanged(state, reason);
  });
}

void MediaRouterImpl::onCameraFailed(LocalVideoStateReason reason) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  cameraRunning_.store(false);
  if (!cameraEnabled_.load()) return;
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    setLocalVideoState(session, LOCAL_VIDEO_STATE_FAILED, reason);
  }
}

// ---- the capturers ----

void MediaRouterImpl::setCameraCapturer(std::unique_ptr<IVideoCapturer> camera) {
  cameraCapturer_ = std::move(camera);
}

void MediaRouterImpl::stopScreenCapturer() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  context_.screenShare().pauseCapturer();
}

void MediaRouterImpl::releaseCapturers() {
  context_.screenShare().releaseCapturer();
  if (cameraCapturer_) {
    cameraCapturer_->stopCapture();
    cameraCapturer_->release();
    cameraCapturer_.reset();
  }
}

void MediaRouterImpl::clearScreenFrameReceivers() { screenFrameReceivers_.store(nullptr); }

}  // namespace orvan
