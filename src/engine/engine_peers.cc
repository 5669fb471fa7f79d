// The engine's peer holders: one per remote user id across all sessions,
// made on first need from the shared WebRTC stack, disposed on "engine_ctrl"
// and destroyed on "ie_sig"; and what the local media routing hands them.
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "engine/media/video_send_caps.h"
#include "engine/core/engine_webrtc_context.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kScreenRendererSuffix[] = "#screen";
// Media scrambling is not configurable in this build (setXorKey answers 901).
constexpr char kNoXorKey[] = "";

std::string ThisThreadId() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

}  // namespace

std::shared_ptr<PeerHolder> InteractiveEngineImpl::ensurePeerHolder(const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  if (auto existing = peerHolders_.find(peerId)) return existing;
  if (!webrtc_ || !webrtc_->initialized) {
    RTC_LOG(LS_ERROR) << "Cannot create PeerHolder: WebRTC not initialized";
    return nullptr;
  }
  internal::EngineWebRtcContext& ctx = *webrtc_;
  RTC_LOG(LS_INFO) << "Creating PeerHolder for peer: " << peerId;
  const SessionPtr peerSession = media().oneToOneSession();
  const bool mesh = peerSession && peerSession->callType() == MESH;
  auto holder = std::make_shared<PeerHolder>(peerId, ctx.stack.factory(), ctx.rtcConfig,
                                             ctx.videoTrack.get(), ctx.audioTrack.get(), this,
                                             kNoXorKey, mesh ? ctx.screenTrack.get() : nullptr);
  if (!holder->peerConnection()) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder for " << peerId;
    return nullptr;
  }
  holder->setLifetimeToken(ctx.holderToken);
  holder->initVideoSink();

  if (peerSession) {
    const auto& renderers = peerSession->remoteVideoRenderers();
    if (const auto it = renderers.find(peerId); it != renderers.end()) {
      holder->setVideoRenderer(it->second);
    }
    if (const auto it = renderers.find(peerId + kScreenRendererSuffix); it != renderers.end()) {
      holder->setScreenRenderer(it->second);
    }
    if (mesh && media().meshScreenOnOwnTrack() && ctx.screenTrack) holder->setScreenTrack(ctx.screenTrack.get());
    holder->setLocalVideoSendEnabled(media().videoOut(peerSession));
  }

  VideoEncoderConfig encoder;
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    encoder = videoEncoderConfig_;
  }
  holder->setVideoSendCap(internal::RequestedVideoBps(encoder.maxBitrate), encoder.minBitrate,
                          encoder.frameRate, media().cameraTrackScreenContent(), 1.0);

  if (peerSession) {
    const ChannelMediaOptions options = peerSession->options();
    bool audio = false;
    bool video = false;
    peerSession->withMedia([&](const ChannelSession::MediaState& media) {
      const auto& audioMuted = media.remoteAudioMuted;
      const auto& videoMuted = media.remoteVideoMuted;
      const auto mutedAudio = audioMuted.find(peerId);
      const auto mutedVideo = videoMuted.find(peerId);
      audio = !peerSession->remoteAudioOffByDefault() &&
              (mutedAudio != audioMuted.end() ? !mutedAudio->second : options.autoSubscribeAudio);
      video = !peerSession->remoteVideoOffByDefault() &&
              (mutedVideo != videoMuted.end() ? !mutedVideo->second : options.autoSubscribeVideo);
    });
    holder->setRemoteAudioEnabled(audio);
    holder->setRemoteVideoEnabled(video);
  }

  peerHolders_.insert(peerId, holder);
  publishStatsTargets();
  if (mesh) media().applyVideoSendCaps();
  return holder;
}

void InteractiveEngineImpl::disposePeerHolder(const std::string& peerId) {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  RTC_LOG(LS_INFO) << "[disposePeerHolder] called for: " << peerId << " thread=" << ThisThreadId();
  if (peerHolders_.recoverArmedFor(peerId)) disarmPeerRecoverDeadline("disposed");

  if (!peerHolders_.find(peerId)) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] PeerHolder NOT found for: " << peerId
                        << " (already disposed?)";
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Found holder, extracting from map";
  std::shared_ptr<PeerHolder> holder = peerHolders_.take(peerId);
  publishStatsTargets();

  if (holder) {
    RTC_LOG(LS_INFO) << "[disposePeerHolder] Calling dispose() on holder=" << holder.get();
    holder->dispose();
    RTC_LOG(LS_INFO) << "[disposePeerHolder] dispose() returned";
    const SessionPtr peerSession = media().oneToOneSession();
    if (peerSession && peerSession->callType() == MESH) media().applyVideoSendCaps();
  }

  if (holder && webrtc_) {
    auto& disposed = webrtc_->disposedHolders;
    std::erase_if(disposed, [](const std::weak_ptr<PeerHolder>& entry) { return entry.expired(); });
    disposed.push_back(holder);
  }
  webrtc::Thread* signaling = webrtc_ ? webrtc_->stack.signalingThread() : nullptr;
  if (signaling == nullptr) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] No signaling thread, destroying holder directly";
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Posting destructor to signaling thread"
                   << " sigThread=" << signaling;
  // The last reference dies there, so the holder's observers go away on the
  // thread libwebrtc calls them on.
  signaling->PostTask([holder = std::move(holder)]() mutable {
    RTC_LOG(LS_INFO) << "PeerHolder destructor task executing on signaling thread";
    holder.reset();
    RTC_LOG(LS_INFO) << "PeerHolder destructor task done";
  });
}

void InteractiveEngineImpl::disposeAllPeerHolders() {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  for (const std::string& peerId : peerHolders_.peerIds()) disposePeerHolder(peerId);
}

std::shared_ptr<PeerHolder> InteractiveEngineImpl::peerHolder(const std::string& peerId) const {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  return peerHolders_.find(peerId);
}

// ---- what the local media routing hands the holders ----

size_t InteractiveEngineImpl::peerHolderCount() const {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  return peerHolders_.size();
}

void InteractiveEngineImpl::setPeersLocalVideoSendEnabled(bool enabled) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  for (const auto& holder : peerHolders_.holders()) holder->setLocalVideoSendEnabled(enabled);
}

void InteractiveEngineImpl::setPeersScreenTrack(bool attach) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  webrtc::VideoTrackInterface* track =
      attach && webrtc_ && webrtc_->screenTrack ? webrtc_->screenTrack.get() : nullptr;
  for (const auto& holder : peerHolders_.holders()) holder->setScreenTrack(track);
}

void InteractiveEngineImpl::setPeersVideoSendCaps(const internal::PeerSendCaps& caps) {
  ORVAN_DCHECK_RUN_ON(controlThread().orReleasing());
  for (const auto& holder : peerHolders_.holders()) {
    holder->setVideoSendCap(caps.videoMaxBps, caps.videoMinBps, caps.videoMaxFps,
                            caps.screenContent, caps.scaleDown);
    if (caps.hasScreenCap) holder->setScreenSendCap(caps.screenMaxBps, caps.screenMaxFps);
  }
}

}  // namespace orvan
