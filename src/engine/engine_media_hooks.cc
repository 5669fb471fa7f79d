// Local media effects. The routing decisions are real; what would reach peer
// connections, tracks, local audio or CONTROL announcements goes through the
// hooks at the end of this file, which have no effect until those exist.
#include "engine/channel_session.h"
#include "engine/engine_media_routing.h"
#include "engine/group_session_controller.h"
#include "internal/webrtc_compat.h"
#include "platform/video_capturer.h"

namespace orvan {
namespace {

constexpr int32_t kLocalVideoSourceScreen = 1;

}  // namespace

void InteractiveEngineImpl::applyEffectiveLocalVideo(const SessionPtr& session) {
  if (!session) return;
  applyCameraDevices();
  const bool out = videoOut(session);
  if (const auto group = session->group()) group->setPublishVideoEnabled(out);
  setPeersLocalVideoSendEnabled(out);
  if (session == oneToOneSession()) {
    // The camera track carries the screen unless MESH sends it on a track of its own.
    const bool detailed = localVideoSource() == kLocalVideoSourceScreen && !meshScreen_.load();
    setCameraTrackContentHint(detailed);
    if (detailed != cameraTrackScreenContent_) {
      cameraTrackScreenContent_ = detailed;
      applyVideoSendCaps();
    }
  }
  sendCameraState(session);
}

// ---- hooks ----

void InteractiveEngineImpl::applyEffectiveLocalAudio(const SessionPtr& session) {
  RTC_LOG(LS_VERBOSE) << "[" << session->connectionId << "] local audio: no audio path yet";
}

void InteractiveEngineImpl::applyRemoteMediaOptions(const SessionPtr& session) {
  RTC_LOG(LS_VERBOSE) << "[" << session->connectionId << "] remote media options: no peers yet";
}

void InteractiveEngineImpl::sendCameraState(const SessionPtr& session) {
  RTC_LOG(LS_VERBOSE) << "[" << session->connectionId << "] camera state: not announced yet";
}

void InteractiveEngineImpl::wireLocalVideoCallback() {
  // No camera track source or preview yet: frames are dropped.
  if (cameraCapturer_) cameraCapturer_->setFrameCallback([](const std::shared_ptr<IVideoFrame>&) {});
}

size_t InteractiveEngineImpl::peerHolderCount() const { return 0; }

void InteractiveEngineImpl::setPeersLocalVideoSendEnabled(bool) {}

void InteractiveEngineImpl::setPeersScreenTrack(bool) {}

void InteractiveEngineImpl::setPeersVideoSendCaps(const internal::PeerSendCaps&) {}

void InteractiveEngineImpl::setCameraTrackContentHint(bool) {}

std::pair<int32_t, int32_t> InteractiveEngineImpl::cameraSourceFrameSize() const { return {0, 0}; }

}  // namespace orvan
