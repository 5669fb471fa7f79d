// Where the engine's one camera and one screen go when several channel
// sessions exist, and the send limits of the peer connections.
#include "engine/engine_media_routing.h"

#include <algorithm>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/sessions/session_registry.h"
#include "engine/group_session_controller.h"
#include "internal/executor_checks.h"
#include "internal/internal_config.h"
#include "internal/webrtc_compat.h"
#include "platform/video_capturer.h"

namespace orvan {
namespace internal {
namespace {

constexpr int32_t kDefaultRequestedBps = 1'200'000;
constexpr int32_t kMinMeshBps = 1'000;
constexpr int32_t kMaxMeshPeerBps = 1'000'000;
constexpr int32_t kMeshUplinkBudgetBps = 4'000'000;
constexpr int32_t kLargeMeshPeers = 14;
constexpr int32_t kCameraLimitWithScreenBps = 300'000;
constexpr int32_t kCameraLimitWithScreenLargeMeshBps = 100'000;
constexpr int32_t kScreenMaxFps = 15;
constexpr int32_t kMinTierPeersWithScreen = 6;
constexpr int32_t kDefaultLongEdge = 1280;

struct CameraTier {
  int32_t longEdge;
  int32_t fps;
};

// The tier for `count` peers (count >= 2).
CameraTier TierFor(int32_t count) {
  if (count < 4) return {1280, 24};
  if (count < 6) return {960, 20};
  return {640, 15};
}

}  // namespace

int32_t RequestedVideoBps(int32_t maxBitrateBps) {
  return maxBitrateBps > 0 ? maxBitrateBps : kDefaultRequestedBps;
}

int32_t CameraLongEdge(int32_t frameWidth, int32_t frameHeight, int32_t configWidth,
                       int32_t configHeight) {
  if (frameWidth >= 1 && frameHeight >= 1) return std::max(frameWidth, frameHeight);
  if (configWidth <= 0 || configHeight <= 0) return kDefaultLongEdge;
  return std::max(configWidth, configHeight);
}

PeerSendCaps ComputeMeshSendCaps(const MeshSendInputs& in) {
  const int32_t requested = RequestedVideoBps(in.maxBitrateBps);
  const int32_t perPeer = std::clamp(requested, kMinMeshBps, kMaxMeshPeerBps);
  const int32_t budget = kMeshUplinkBudgetBps / std::max(in.peers, 1);
  const bool own = in.ownScreenTrack;

  int32_t camera = 0;
  int32_t screen = 0;
  if (own) {
    const int32_t limit = in.peers < kLargeMeshPeers
                              ? std::min(budget / 3, kCameraLimitWithScreenBps)
                              : std::min(budget / 2, kCameraLimitWithScreenLargeMeshBps);
    camera = std::min(perPeer, limit);
    screen = std::max(std::min(budget - camera, perPeer), kMinMeshBps);
  } else {
    camera = std::min(budget, perPeer);
  }
  if (in.uncapped) {
    camera = requested;
    screen = own ? requested : 0;
  }
  int32_t fps = in.fps;
  if (own && (fps < 1 || fps > kScreenMaxFps)) fps = kScreenMaxFps;
  RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh requested_bps=" << requested
                   << " peers=" << in.peers << " sharing=" << own << " camera_bps=" << camera
                   << " screen_bps=" << screen;

  PeerSendCaps caps;
  caps.videoMaxBps = camera;
  caps.videoMinBps = 0;
  caps.hasScreenCap = true;
  caps.screenMaxBps = screen;
  caps.screenMaxFps = kScreenMaxFps;
  if (!own && in.screenOnCameraTrack) {
    fps = fps > 0 ? std::min(fps, kScreenMaxFps) : kScreenMaxFps;
    caps.screenContent = true;
    caps.scaleDown = 1.0;
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh screen on camera track peers=" << in.peers
                     << " fps=" << fps;
  } else {
    const int32_t tierCount = own ? std::max(in.peers, kMinTierPeersWithScreen) : in.peers;
    double scale = 1.0;
    if (tierCount >= 2) {
      const CameraTier tier = TierFor(tierCount);
      if (in.longEdge > tier.longEdge) {
        scale = static_cast<double>(in.longEdge) / static_cast<double>(tier.longEdge);
      }
      fps = fps > 0 ? std::min(fps, tier.fps) : tier.fps;
    }
    caps.screenContent = false;
    caps.scaleDown = scale;
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh camera tier peers=" << in.peers
                     << " source_long_edge=" << in.longEdge << " scale_down=" << scale
                     << " fps=" << fps;
  }
  caps.videoMaxFps = fps;
  return caps;
}

}  // namespace internal

namespace {

constexpr int32_t kLocalVideoSourceScreen = 1;
constexpr char kBweSection[] = "bwe";
constexpr char kMeshUncappedKey[] = "mesh_uncapped";

// The capturer's last error as a local video reason.
LocalVideoStateReason CameraFailureReason(int32_t code) {
  if (code == CAMERA_ERROR_DEVICE_BUSY) return LOCAL_VIDEO_REASON_DEVICE_BUSY;
  if (code == CAMERA_ERROR_PERMISSION_DENIED) return LOCAL_VIDEO_REASON_NO_PERMISSION;
  return LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
}

}  // namespace

// ---- routing queries ----

InteractiveEngineImpl::SessionPtr InteractiveEngineImpl::oneToOneSession() const {
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    const CallType type = session->callType();
    if ((type == ONE_TO_ONE || type == MESH) && session->inChannel()) return session;
  }
  return sessions().defaultSession();
}

bool InteractiveEngineImpl::screenOnOwnTrack(const ChannelSession& session) {
  return session.callType() == MESH && session.options().separateScreenTrack;
}

bool InteractiveEngineImpl::screenReplacesCamera() const {
  if (localVideoSource() != kLocalVideoSourceScreen) return false;
  const SessionPtr peer = oneToOneSession();
  if (!peer || !peer->inChannel() || peer->callType() != MESH) return true;
  return !peer->options().separateScreenTrack;
}

InteractiveEngineImpl::SessionPtr InteractiveEngineImpl::groupCameraOwner() const {
  const std::vector<SessionPtr> groups = sessions().groupSessionsInChannel();
  for (const SessionPtr& session : groups) {
    bool videoAllowed = false;
    videoAllowed = session->videoAllowed();
    if (videoAllowed && session->publishVideo()) return session;
  }
  return groups.empty() ? nullptr : groups.front();
}

bool InteractiveEngineImpl::engineCameraWanted() const {
  // GROUP sessions capture the camera through their publisher.
  return cameraEnabled_.load() && !screenReplacesCamera() && sessions().groupSessionsInChannel().empty();
}

bool InteractiveEngineImpl::screenWantedByAnySession() const {
  if (!screenSharing_.load()) return false;
  const SessionPtr peer = oneToOneSession();
  if (peer && peer->inChannel()) return true;
  return !sessions().groupSessionsInChannel().empty();
}

bool InteractiveEngineImpl::anySessionInChannel(const ChannelSession* except) const {
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    if (session.get() != except && session->inChannel()) return true;
  }
  return false;
}

bool InteractiveEngineImpl::videoOut(const SessionPtr& session) const {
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

int32_t InteractiveEngineImpl::localVideoSource() const { return localVideoSource_.load(); }

void InteractiveEngineImpl::setLocalVideoSource(int32_t source) { localVideoSource_.store(source); }

std::shared_ptr<const std::vector<std::shared_ptr<GroupSessionController>>>
InteractiveEngineImpl::screenFrameReceivers() const {
  return screenFrameReceivers_.load();
}

// ---- applying the routing ----

void InteractiveEngineImpl::applyCameraDevices() {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const bool wanted = engineCameraWanted();
  const SessionPtr owner = groupCameraOwner();

  if (!wanted && cameraCapturer_ && cameraRunning_.load()) {
    cameraCapturer_->setFrameCallback({});
    cameraCapturer_->stopCapture();
    cameraRunning_.store(false);
  }

  const bool cameraEnabled = cameraEnabled_.load();
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    if (const auto group = session->group()) {
      group->setCameraEnabled(cameraEnabled && session == owner);
    }
  }

  if (!wanted || !cameraCapturer_ || cameraRunning_.load()) return;
  CaptureConfig capture;
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    capture.width = videoEncoderConfig_.width;
    capture.height = videoEncoderConfig_.height;
    capture.fps = videoEncoderConfig_.frameRate;
  }
  if (const SessionPtr defaults = sessions().defaultSession()) capture.facing = defaults->options().reserved;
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
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    setLocalVideoState(session, LOCAL_VIDEO_STATE_FAILED, reason);
  }
}

void InteractiveEngineImpl::applyScreenShareToSessions() {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const bool sharing = screenSharing_.load();
  const SessionPtr peer = oneToOneSession();
  const bool peerSharing = sharing && peer && peer->inChannel();
  bool ownTrack = false;
  if (peerSharing && screenOnOwnTrack(*peer)) ownTrack = videoOut(peer);

  screenOnCamera_.store(peerSharing && !ownTrack);
  if (meshScreen_.exchange(ownTrack) != ownTrack) {
    postControl([this] { applyMeshScreenToPeers(); });
  }

  auto receivers = std::make_shared<std::vector<std::shared_ptr<GroupSessionController>>>();
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    const auto group = session->group();
    if (!group) continue;
    group->setScreenShareActive(sharing);
    if (sharing) receivers->push_back(group);
  }
  screenFrameReceivers_.store(std::move(receivers));
}

void InteractiveEngineImpl::applyMeshScreenToPeers() {
  ORVAN_DCHECK_RUN_ON(controlThread());
  const bool on = meshScreen_.load();
  RTC_LOG(LS_INFO) << "[Mesh] screen share " << (on ? "on" : "off") << " for "
                   << peerHolderCount() << " peer(s)";
  // Without a WebRTC stack there is no screen track to hand out.
  setPeersScreenTrack(on && webrtc_ != nullptr);
  applyVideoSendCaps();
}

void InteractiveEngineImpl::applyVideoSendCaps() {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  const SessionPtr peer = oneToOneSession();
  if (!peer) return;
  const CallType type = peer->callType();
  if (type == GROUP) return;

  VideoEncoderConfig encoder;
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    encoder = videoEncoderConfig_;
  }
  const int32_t requested = internal::RequestedVideoBps(encoder.maxBitrate);

  if (type == ONE_TO_ONE) {
    internal::PeerSendCaps caps;
    caps.videoMaxBps = requested;
    caps.videoMinBps = encoder.minBitrate;
    caps.videoMaxFps = encoder.frameRate;
    caps.screenContent = cameraTrackScreenContent_;
    caps.scaleDown = 1.0;
    setPeersVideoSendCaps(caps);
    return;
  }

  internal::MeshSendInputs in;
  in.maxBitrateBps = encoder.maxBitrate;
  in.peers = static_cast<int32_t>(peerHolderCount());
  in.ownScreenTrack = meshScreen_.load();
  in.screenOnCameraTrack = cameraTrackScreenContent_;
  in.uncapped = internalConfig().getString(kBweSection, kMeshUncappedKey) == "on";
  in.fps = encoder.frameRate;
  const auto [frameWidth, frameHeight] = cameraSourceFrameSize();
  in.longEdge = internal::CameraLongEdge(frameWidth, frameHeight, encoder.width, encoder.height);
  setPeersVideoSendCaps(internal::ComputeMeshSendCaps(in));
}

// ---- media options ----

ErrorCode InteractiveEngineImpl::updateChannelMediaOptions(const ChannelMediaOptions& options,
                                                           const std::string& connectionId) {
  SessionPtr session = sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << "updateChannelMediaOptions: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  postControl([this, session, options] {
    ChannelMediaOptions updated = options;
    // The screen-track layout is fixed for the life of a join.
    updated.separateScreenTrack = session->options().separateScreenTrack;
    session->setOptions(updated);
    RTC_LOG(LS_INFO) << "[" << session->connectionId()
                     << "] update media options: pubA=" << updated.publishAudio
                     << " pubV=" << updated.publishVideo
                     << " pubStream=" << updated.publishStream
                     << " subA=" << updated.subscribeRemoteAudio
                     << " subV=" << updated.subscribeRemoteVideo
                     << " autoSubA=" << updated.autoSubscribeAudio
                     << " autoSubV=" << updated.autoSubscribeVideo;
    session->setPublishAudio(updated.publishAudio);
    session->setPublishVideo(updated.publishVideo);
    const bool wasPublishing = session->exchangePublishStream(updated.publishStream);
    if (wasPublishing != updated.publishStream) {
      session->nextPublishGeneration();
      if (session->callType() == GROUP && session->inChannel()) {
        if (!updated.publishStream) {
          setPublishState(session, PUBLISH_STATE_NOT_PUBLISHING, PUBLISH_REASON_DEFAULT);
        } else if (session->publishLimit() > 0) {
          setPublishState(session, PUBLISH_STATE_REQUESTED, PUBLISH_REASON_DEFAULT);
        } else {
          setPublishState(session, PUBLISH_STATE_PUBLISHING, PUBLISH_REASON_GRANTED);
        }
        sendCameraState(session);
      }
    }
    session->setRemoteAudioOffByDefault(!updated.subscribeRemoteAudio);
    session->setRemoteVideoOffByDefault(!updated.subscribeRemoteVideo);
    applyEffectiveLocalAudio(session);
    applyEffectiveLocalVideo(session);
    applyRemoteMediaOptions(session);
    applyScreenShareToSessions();
  });
  return ERR_OK;
}

}  // namespace orvan
