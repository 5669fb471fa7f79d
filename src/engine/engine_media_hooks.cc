// Local media effects: the routing decisions, the camera track and its
// frames. Local audio and remote subscriptions go through hooks that have
// no effect until those exist; the peer holders' share is in engine_peers.cc.
#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/engine_media_routing.h"
#include "engine/group_session_controller.h"
#include "engine/core/engine_webrtc_context.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "platform/video_capturer.h"
#include "rtc/video_frame_conversion.h"

namespace orvan {
namespace {

constexpr int32_t kLocalVideoSourceScreen = 1;

}  // namespace

void InteractiveEngineImpl::applyEffectiveLocalVideo(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(controlThread());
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
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_VERBOSE) << "[" << session->connectionId() << "] local audio: no audio path yet";
  sendAudioState(session);
}

void InteractiveEngineImpl::applyRemoteMediaOptions(const SessionPtr& session) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_VERBOSE) << "[" << session->connectionId() << "] remote media options: not applied in this build";
}

void InteractiveEngineImpl::wireLocalVideoCallback() {
  if (!cameraCapturer_) return;
  // The callback holds the source itself: the stack may be released while
  // the capturer still delivers, and a source without sinks drops frames.
  rtc::scoped_refptr<OrvanVideoTrackSource> source;
  if (webrtc_ && webrtc_->initialized) source = webrtc_->cameraSource;
  cameraCapturer_->setFrameCallback([source](const std::shared_ptr<IVideoFrame>& frame) {
    if (!source || !frame) return;
    if (const auto converted = internal::ToWebRtcVideoFrame(*frame)) source->deliverFrame(*converted);
  });
}

void InteractiveEngineImpl::setCameraTrackContentHint(bool detailed) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  if (!webrtc_ || !webrtc_->videoTrack) return;
  webrtc_->videoTrack->set_content_hint(detailed
                                            ? webrtc::VideoTrackInterface::ContentHint::kDetailed
                                            : webrtc::VideoTrackInterface::ContentHint::kNone);
}

std::pair<int32_t, int32_t> InteractiveEngineImpl::cameraSourceFrameSize() const {
  if (!webrtc_ || !webrtc_->cameraSource) return {0, 0};
  return webrtc_->cameraSource->lastFrameSize();
}

void InteractiveEngineImpl::setLocalVideoState(const SessionPtr& session, LocalVideoState state,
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
  if (!hasEventHandler(session)) return;
  postEvent(session, [state, reason](IEngineEventHandler* handler) {
    handler->onLocalVideoStateChanged(state, reason);
  });
}

}  // namespace orvan
