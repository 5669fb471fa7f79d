#include "engine/views/video_views_impl.h"

#include <future>
#include <utility>
#include <vector>

#include "engine/core/control_thread.h"
#include "engine/core/engine_context.h"
#include "engine/events/engine_events.h"
#include "engine/group_session_controller.h"
#include "engine/media/media_router.h"
#include "engine/peers/peer_coordinator.h"
#include "engine/peers/peer_holder.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "platform/video_capturer.h"

namespace orvan {
namespace {

constexpr char kScreenSuffix[] = "#screen";
constexpr size_t kScreenSuffixLength = sizeof(kScreenSuffix) - 1;

// The user part of "user#screen"; empty for a camera view.
std::string ScreenOwner(const std::string& key) {
  if (key.size() < kScreenSuffixLength + 1) return "";
  if (key.compare(key.size() - kScreenSuffixLength, kScreenSuffixLength, kScreenSuffix) != 0) return "";
  return key.substr(0, key.size() - kScreenSuffixLength);
}

}  // namespace

VideoViewsImpl::VideoViewsImpl(IEngineContext& context) : context_(context) {}

// ---- remote views ----

ErrorCode VideoViewsImpl::setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer,
                                           const std::string& connectionId) {
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << "setupRemoteVideo: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (!renderer && session == context_.media().oneToOneSession()) detachRemoteRendererNow(userId);
  context_.postControl([this, session, userId, renderer = std::move(renderer)]() mutable {
    setupRemoteVideoOnCtrl(session, userId, std::move(renderer));
  });
  return ERR_OK;
}

ErrorCode VideoViewsImpl::clearRemoteVideo(const std::string& userId, const std::string& connectionId) {
  const SessionPtr session = context_.sessions().sessionFor(connectionId);
  if (!session) {
    RTC_LOG(LS_WARNING) << "clearRemoteVideo: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (session == context_.media().oneToOneSession()) detachRemoteRendererNow(userId);
  context_.postControl([this, session, userId] { clearRemoteVideoOnCtrl(session, userId); });
  return ERR_OK;
}

void VideoViewsImpl::setupRemoteVideoOnCtrl(const SessionPtr& session, const std::string& userId,
                                            std::shared_ptr<IVideoRenderer> renderer) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const std::string& conn = session->connectionId();
  if (renderer) {
    // The same view bound again to the same stream (the user announced
    // twice) keeps its binding: binding it anew would report its first frame
    // a second time.
    const auto& bound = session->remoteVideoRenderers();
    if (const auto it = bound.find(userId); it != bound.end() && it->second == renderer) {
      RTC_LOG(LS_INFO) << "[" << conn << "] Remote video for user " << userId << " is bound to this view already";
      return;
    }
  }
  RTC_LOG(LS_INFO) << "[" << conn << "] Setup remote video for user: " << userId << (renderer ? "" : " (detach)");
  if (renderer) {
    // One view shows one user: take it from whoever had it.
    std::string previousOwner;
    for (const auto& [owner, bound] : session->remoteVideoRenderers()) {
      if (owner != userId && bound == renderer) previousOwner = owner;
    }
    if (!previousOwner.empty()) {
      RTC_LOG(LS_INFO) << "View already bound to '" << previousOwner << "'; moving it to '" << userId
                       << "' and unbinding the previous owner";
      setupRemoteVideoOnCtrl(session, previousOwner, nullptr);
    }
  }
  session->setRemoteVideoRenderer(userId, renderer);
  const bool peerSession = session == context_.media().oneToOneSession();
  const std::string screenOwner = ScreenOwner(userId);
  if (!screenOwner.empty() && peerSession) {
    if (const auto holder = context_.peers().peerHolder(screenOwner)) holder->setScreenRenderer(renderer);
  }
  if (renderer) armFirstFrame(session, userId, *renderer);
  if (peerSession && screenOwner.empty()) {
    if (const auto holder = context_.peers().peerHolder(userId)) holder->setVideoRenderer(renderer);
  }
  if (const auto group = session->group()) group->setParticipantRenderer(userId, renderer);
}

void VideoViewsImpl::armFirstFrame(const SessionPtr& session, const std::string& userId, IVideoRenderer& renderer) {
  std::weak_ptr<ChannelSession> weakSession = session;
  IEngineContext* context = &context_;
  renderer.setFirstFrameCallback([weakSession, context, userId](int width, int height) {
    const SessionPtr s = weakSession.lock();
    if (!s) return;
    const int64_t now = context->nowMs();
    int64_t elapsedMs = 0;
    s->withMedia([&](ChannelSession::MediaState& media) {
      const auto it = media.remoteMedia.find(userId);
      if (it != media.remoteMedia.end() && it->second.createdMs > 0) elapsedMs = now - it->second.createdMs;
    });
    IEngineEvents& events = context->events();
    if (!events.hasEventHandler(s)) return;
    events.postEvent(s, [userId, width, height, elapsedMs](IEngineEventHandler* handler) {
      handler->onFirstRemoteVideoFrame(userId, width, height, static_cast<int32_t>(elapsedMs));
    });
  });
}

void VideoViewsImpl::clearRemoteVideoOnCtrl(const SessionPtr& session, const std::string& userId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  RTC_LOG(LS_INFO) << "[" << session->connectionId() << "] Clear remote video for user: " << userId;
  session->eraseRemoteVideoRenderer(userId);
  if (const auto group = session->group()) group->setParticipantRenderer(userId, nullptr);
  if (session != context_.media().oneToOneSession()) return;
  if (const auto holder = context_.peers().peerHolder(userId)) holder->setVideoRenderer(nullptr);
  const std::string screenOwner = ScreenOwner(userId);
  if (screenOwner.empty()) return;
  if (const auto holder = context_.peers().peerHolder(screenOwner)) holder->setScreenRenderer(nullptr);
}

void VideoViewsImpl::detachRemoteRendererNow(const std::string& userId) {
  const auto targets = context_.peerTargets();
  if (!targets) return;
  const std::string screenOwner = ScreenOwner(userId);
  for (const std::weak_ptr<PeerHolder>& weak : *targets) {
    const std::shared_ptr<PeerHolder> holder = weak.lock();
    if (!holder) continue;
    if (holder->peerId() == userId) holder->setVideoRenderer(nullptr);
    if (!screenOwner.empty() && holder->peerId() == screenOwner) holder->setScreenRenderer(nullptr);
  }
}

// ---- local preview and camera ----

ErrorCode VideoViewsImpl::setupLocalVideo(std::shared_ptr<IVideoRenderer> renderer) {
  RTC_LOG(LS_INFO) << "Setup local video renderer";
  localRenderer_.store(std::move(renderer));
  // The camera's frame callback reads the preview afresh; installing it again
  // makes a camera that runs without a callback feed the preview too.
  // A GROUP publisher owns the camera while it publishes: it draws the preview.
  context_.postControl([this] {
    context_.media().wireLocalVideoCallback();
    const std::shared_ptr<IVideoRenderer> preview = localRenderer_.load();
    for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
      if (const std::shared_ptr<GroupSessionController> group = session->group()) group->setLocalPreview(preview);
    }
  });
  return ERR_OK;
}

std::shared_ptr<IVideoRenderer> VideoViewsImpl::localRenderer() const { return localRenderer_.load(); }

ErrorCode VideoViewsImpl::setCameraEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "Set camera enabled: " << enabled;
  IMediaRouter& media = context_.media();
  media.setCameraEnabledFlag(enabled);
  const std::vector<SessionPtr> sessions = context_.sessions().sessionsSnapshot();
  for (const SessionPtr& session : sessions) {
    media.setLocalVideoState(session, enabled ? LOCAL_VIDEO_STATE_CAPTURING : LOCAL_VIDEO_STATE_STOPPED,
                             LOCAL_VIDEO_REASON_OK);
  }
  // The routing runs on "engine_ctrl"; the answer needs its outcome.
  auto apply = [this, enabled, sessions]() -> ErrorCode {
    IMediaRouter& router = context_.media();
    for (const SessionPtr& session : sessions) router.applyEffectiveLocalVideo(session);
    if (enabled && router.engineCameraWanted() && router.cameraCapturer() != nullptr && !router.cameraRunning()) {
      return ERR_CAMERA_NOT_FOUND;
    }
    return ERR_OK;
  };
  const auto ctrl = context_.controlExecutor();
  if (!ctrl) return ERR_OK;  // before initialize: no camera to start yet
  if (ctrl->isCurrent()) return apply();
  auto promise = std::make_shared<std::promise<ErrorCode>>();
  std::future<ErrorCode> result = promise->get_future();
  ctrl->post([promise, apply] { promise->set_value(apply()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return ERR_OK;  // the engine was released meanwhile: nothing runs any more
  }
}

ErrorCode VideoViewsImpl::switchCamera() {
  RTC_LOG(LS_INFO) << "Switch camera";
  IVideoCapturer* camera = context_.media().cameraCapturer();
  if (camera == nullptr) return ERR_NOT_INITIALIZED;
  const int32_t result = camera->switchCamera();
  if (result != 0) return static_cast<ErrorCode>(result);
  IEngineEvents& events = context_.events();
  if (events.hasEngineEventHandler()) {
    const int32_t facing = camera->getCurrentFacing();
    events.postEngineWideEvent([facing](IEngineEventHandler* handler) { handler->onCameraSwitched(facing); });
  }
  return ERR_OK;
}

}  // namespace orvan
