// Starting and stopping the engine's desktop capturer, and the route of each
// captured frame into the local tracks and the GROUP publishers.
#include "engine/screenshare/screen_share_impl.h"

#include <algorithm>
#include <utility>

#include "engine/core/control_thread.h"
#include "engine/core/engine_webrtc_context.h"
#include "engine/events/engine_events.h"
#include "engine/group_session_controller.h"
#include "engine/media/media_router.h"
#include "engine/messaging/data_messaging.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"
#include "rtc_base/time_utils.h"

namespace orvan {
namespace {

constexpr char kOwnerConnection[] = "default";
// A still screen's last frame goes out again this often while the encoder
// refines a new picture, for this long after it came (or after a key-frame
// request)...
constexpr int32_t kStillRefreshMs = 250;
// (also the least spacing of two repeats: a key-frame request inside it is
// answered by the repeat at its end)
constexpr int64_t kStillRefreshUs = int64_t{kStillRefreshMs} * 1000;
constexpr int64_t kStillSettleUs = 3'000'000;
// ...and this often once it has settled: each repeat is an encode and a few
// packets, and a settled picture gains nothing from them.
constexpr int32_t kSettledRefreshMs = 1000;
// A delayed turn may run this much before its time (the task queue counts
// whole milliseconds) and still count as on time.
constexpr int64_t kTurnSlackUs = 5'000;

// The settle mark: since when (µs) the encoder has had the same picture, in
// the upper bits; the lowest bit is set once the refresh went to the settled pace.
int64_t SettleMark(int64_t sinceUs) { return sinceUs * 2; }
int64_t SettleSince(int64_t mark) { return mark >> 1; }
bool IsSettled(int64_t mark) { return (mark & 1) != 0; }

}  // namespace

ScreenShareImpl::ScreenShareImpl(IEngineContext& context, CapturerFactory createCapturer)
    : context_(context), createCapturer_(std::move(createCapturer)) {}

ScreenShareImpl::~ScreenShareImpl() {
  watchKeyFrameRequests({});
  std::lock_guard<std::mutex> lock(capturerMutex_);
  dropCapturer(true);
}

void ScreenShareImpl::startScreenCapture(int32_t screenId, const DesktopCaptureConfig& config) {
  const uint64_t epoch = releaseEpoch_.load();
  const uint64_t request = captureRequests_.fetch_add(1) + 1;
  context_.postControl([this, screenId, config, epoch, request] {
    ORVAN_DCHECK_RUN_ON(context_.controlThread());
    std::lock_guard<std::mutex> lock(capturerMutex_);
    // An engine release came between the request and now: nothing starts.
    if (epoch != releaseEpoch_.load()) return;
    // A later start or stop decides what is captured. Starting this one
    // anyway could fail for a state that is already gone (a capture that
    // leaves out windows closed meanwhile) and end the share in between.
    if (request != captureRequests_.load()) return;
    startLocked(screenId, config, request);
  });
}

void ScreenShareImpl::stopScreenCapture(int32_t screenId) {
  captureRequests_.fetch_add(1);
  context_.postControl([this, screenId] { stopScreenCaptureOnCtrl(screenId); });
}

void ScreenShareImpl::startScreenCaptureOnCtrl(int32_t screenId,
                                               const DesktopCaptureConfig& config) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::lock_guard<std::mutex> lock(capturerMutex_);
  startLocked(screenId, config, 0);
}

void ScreenShareImpl::startLocked(int32_t screenId, const DesktopCaptureConfig& config,
                                  uint64_t request) {
  RTC_LOG(LS_INFO) << "Start screen capture, screenId=" << screenId << " fps=" << config.fps
                   << " cursor=" << config.captureCursor << " preferDxgi=" << config.preferDxgi;
  // A restart replaces the running capturer; the share's state stays until
  // the new one has started or failed.
  dropCapturer(true);

  capturer_ = createCapturer_ ? createCapturer_() : nullptr;
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "Failed to create platform desktop capturer";
    failStart(screenId, request, ERR_NOT_SUPPORTED, "Failed to create desktop capturer");
    return;
  }
  if (const int32_t result = capturer_->initialize(config); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize desktop capturer: " << result;
    capturer_.reset();
    failStart(screenId, request, ERR_INTERNAL_ERROR, "Failed to initialize desktop capturer");
    return;
  }
  const VideoEncoderConfig encoder = context_.videoEncoderConfig();
  if (encoder.width >= 1 && encoder.height >= 1) {
    capturer_->setOutputSize(encoder.width, encoder.height);
  }
  if (encoder.frameRate >= 1) capturer_->setOutputFps(encoder.frameRate);

  if (const int32_t result = capturer_->selectScreen(screenId); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to select screen " << screenId << ": " << result;
    dropCapturer(true);
    failStart(screenId, request, ERR_INTERNAL_ERROR, "Failed to select screen for capture");
    return;
  }

  const int32_t width = capturer_->getScreenWidth();
  const int32_t height = capturer_->getScreenHeight();
  if (width >= 1 && height >= 1) {
    const int32_t left = capturer_->getScreenLeft();
    const int32_t top = capturer_->getScreenTop();
    if (geometry_.setScreenRect(left, top, width, height)) {
      RTC_LOG(LS_INFO) << "Capture screen rect set: (" << left << "," << top << ") " << width
                       << "x" << height;
    }
  } else {
    geometry_.clearScreenRect();
    RTC_LOG(LS_WARNING)
        << "Capturer has no valid dimensions yet, fallback to virtual desktop mapping";
  }

  refreshTrackSources();
  capturer_->setFrameCallback(
      [this](const std::shared_ptr<IVideoFrame>& frame) { onCapturedFrame(frame); });
  capturer_->setErrorCallback(
      [this](VideoSourceError, const std::string& message) { onCapturerError(message); });
  if (config.separateCursor) {
    capturer_->setCursorSeparate(true);
    capturer_->setCursorCallback(
        [this](const CursorUpdate& update) { context_.messaging().sendCursorUpdate(update); });
    RTC_LOG(LS_INFO) << "Separate cursor enabled: sent over CH_CURSOR, not composited into frames";
  }

  if (const int32_t result = capturer_->startCapture(); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to start desktop capture: " << result;
    dropCapturer(true);
    geometry_.clearScreenRect();
    failStart(screenId, request, ERR_INTERNAL_ERROR, "Failed to start desktop capture");
    return;
  }

  sharedScreenId_ = screenId;
  setSharing(true);
  restartStillRefresh(kStillRefreshMs);
  context_.events().postEngineWideEvent(
      [](IEngineEventHandler* handler) { handler->onScreenShareStarted(); });
  RTC_LOG(LS_INFO) << "Screen capture started successfully";
}

void ScreenShareImpl::stopScreenCaptureOnCtrl(int32_t screenId) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::unique_ptr<IDesktopCapturer> capturer;
  {
    std::lock_guard<std::mutex> lock(capturerMutex_);
    // No capturer while sharing: a restart this stop overtook failed, and
    // left the share for this stop to end.
    if (!context_.media().screenSharing()) return;
    capturer = std::move(capturer_);
  }
  RTC_LOG(LS_INFO) << "Stop screen capture";
  context_.media().setScreenSharingFlag(false);
  {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    owner_.clear();
  }
  context_.media().setLocalVideoSource(IMediaRouter::kLocalVideoCamera);
  if (capturer) {
    capturer->stopCapture();
    capturer->release();
    capturer.reset();
  }
  geometry_.clearScreenRect();
  geometry_.clearEncodedSize();
  setSharing(false);
  context_.events().postEngineWideEvent(
      [screenId](IEngineEventHandler* handler) { handler->onScreenShareStopped(screenId); });
}

void ScreenShareImpl::failStart(int32_t screenId, uint64_t request, ErrorCode code,
                                const std::string& message) {
  // A later start or stop, asked for while this one ran, decides what is
  // captured; this one may have failed for the very change that request
  // made (the windows a capture leaves out, closed for it). Neither an
  // error nor the share's end: the share stays as it was until then.
  if (request != 0 && request != captureRequests_.load()) {
    RTC_LOG(LS_INFO) << "Screen capture start overtaken while it ran failed (" << message
                     << "); the later request decides";
    return;
  }
  context_.events().notifyError(code, message);
  if (!context_.media().screenSharing()) return;
  // A failed restart: nothing captures any more, so the share ends.
  geometry_.clearScreenRect();
  geometry_.clearEncodedSize();
  setSharing(false);
  context_.events().postEngineWideEvent(
      [screenId](IEngineEventHandler* handler) { handler->onScreenShareStopped(screenId); });
}

void ScreenShareImpl::setSharing(bool sharing) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  shareGeneration_.fetch_add(1);
  lastCaptured_.store(nullptr);
  lastRepeatUs_ = 0;
  keyFrameAnswerDue_ = false;
  IMediaRouter& media = context_.media();
  media.setScreenSharingFlag(sharing);
  {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    owner_ = sharing ? kOwnerConnection : "";
  }
  media.setLocalVideoSource(sharing ? IMediaRouter::kLocalVideoScreen
                                    : IMediaRouter::kLocalVideoCamera);
  media.applyScreenShareToSessions();
  for (const auto& session : context_.sessions().sessionsSnapshot()) {
    media.applyEffectiveLocalVideo(session);
    media.applyEffectiveLocalAudio(session);
  }
}

void ScreenShareImpl::pauseCapturer() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::lock_guard<std::mutex> lock(capturerMutex_);
  if (capturer_) capturer_->stopCapture();
}

void ScreenShareImpl::releaseCapturer() {
  {
    std::lock_guard<std::mutex> lock(capturerMutex_);
    releaseEpoch_.fetch_add(1);
    // (sharing without a capturer: an overtaken restart failed)
    if (!capturer_ && !context_.media().screenSharing()) return;
    dropCapturer(true);
  }
  shareGeneration_.fetch_add(1);
  lastCaptured_.store(nullptr);
  context_.media().setScreenSharingFlag(false);
  context_.media().setLocalVideoSource(IMediaRouter::kLocalVideoCamera);
  std::lock_guard<std::mutex> lock(ownerMutex_);
  owner_.clear();
}

void ScreenShareImpl::dropCapturer(bool release) {
  if (!capturer_) return;
  capturer_->stopCapture();
  if (release) capturer_->release();
  capturer_.reset();
}

void ScreenShareImpl::applyEncoderConfig(int32_t width, int32_t height, int32_t fps) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  std::lock_guard<std::mutex> lock(capturerMutex_);
  if (!capturer_) return;
  capturer_->setOutputSize(width, height);
  capturer_->setOutputFps(fps);
}

void ScreenShareImpl::refreshTrackSources() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread().orReleasing());
  const internal::EngineWebRtcContext* webrtc = context_.webrtcContext();
  if (!webrtc || !webrtc->initialized) {
    sources_.store(nullptr);
    watchKeyFrameRequests({});
    return;
  }
  if (webrtc->screenSource) webrtc->screenSource->setScreencast(true);
  sources_.store(std::make_shared<const TrackSources>(
      TrackSources{webrtc->cameraSource, webrtc->screenSource}));
  watchKeyFrameRequests({{webrtc->cameraSource, kCameraTrackRequest},
                         {webrtc->screenSource, kScreenTrackRequest}});
}

void ScreenShareImpl::watchKeyFrameRequests(const std::vector<WatchedSource>& sources) {
  std::lock_guard<std::mutex> lock(watchedMutex_);
  // Cleared first: once set to empty, a source's watcher no longer runs.
  for (const auto& source : watched_) source->setKeyFrameWatcher({});
  watched_.clear();
  // No watcher runs now: a request whose task a dead "engine_ctrl" refused
  // no longer holds back the ones to come.
  keyFrameRequests_.store(0);
  for (const auto& [source, track] : sources) {
    if (!source) continue;
    source->setKeyFrameWatcher([this, track = track] { onKeyFrameRequested(track); });
    watched_.push_back(source);
  }
}

std::string ScreenShareImpl::owner() const {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  return owner_;
}

std::vector<ScreenInfo> ScreenShareImpl::availableScreens() const {
  std::unique_ptr<IDesktopCapturer> capturer = createCapturer_ ? createCapturer_() : nullptr;
  if (!capturer) return {};
  capturer->refreshWindowList();
  return capturer->getAvailableScreens();
}

// ---- the frame route (capturer thread) ----

void ScreenShareImpl::onCapturedFrame(const std::shared_ptr<IVideoFrame>& captured) {
  const int64_t nowUs = rtc::TimeMicros();
  lastCaptured_.store(captured);
  lastCapturedUs_.store(nowUs);
  // One exchange on the mark: either the refresh sees this new picture
  // before it settles, or this thread sees that it had settled.
  const bool wasSettled = IsSettled(settleMark_.exchange(SettleMark(nowUs)));
  routeFrame(captured);
  // The first change after a settled stretch: refreshes at the settling pace
  // from now, not from the settled chain's next turn.
  if (wasSettled) context_.postControl([this] { restartStillRefresh(kStillRefreshMs); });
}

// ---- repeats of a still screen ("engine_ctrl") ----

int64_t ScreenShareImpl::lastSentUs() const {
  return std::max(lastCapturedUs_.load(), lastRepeatUs_);
}

void ScreenShareImpl::repeatLastFrame(int64_t nowUs) {
  const std::shared_ptr<IVideoFrame> last = lastCaptured_.load();
  if (!last) return;
  lastRepeatUs_ = nowUs;
  routeFrame(last);
}

bool ScreenShareImpl::settleIfStill(int64_t nowUs) {
  int64_t mark = settleMark_.load();
  if (IsSettled(mark)) return true;
  if (nowUs - SettleSince(mark) < kStillSettleUs) return false;
  // Fails when a frame has just brought a new picture: it is refined at the
  // settling pace.
  return settleMark_.compare_exchange_strong(mark, mark | 1);
}

void ScreenShareImpl::restartStillRefresh(int32_t delayMs) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  const int64_t nowUs = rtc::TimeMicros();
  settleMark_.store(SettleMark(nowUs));
  scheduleStillRefresh(shareGeneration_.load(), refreshChain_.fetch_add(1) + 1, delayMs);
}

void ScreenShareImpl::scheduleStillRefresh(uint64_t generation, uint64_t chain, int32_t delayMs) {
  const auto executor = context_.controlExecutor();
  if (!executor) return;
  executor->postDelayed([this, generation, chain] { refreshStillScreen(generation, chain); },
                        delayMs);
}

void ScreenShareImpl::refreshStillScreen(uint64_t generation, uint64_t chain) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  if (generation != shareGeneration_.load() || chain != refreshChain_.load()) return;
  if (!context_.media().screenSharing()) return;
  const int64_t nowUs = rtc::TimeMicros();
  // A frame that went out less than a window ago (captured, or repeated for
  // a key-frame request) stands for this turn's repeat. A turn set for a
  // request comes a window after the last frame before it, so a frame that
  // recent came after the request and carried it.
  if (nowUs - lastSentUs() >= kStillRefreshUs - kTurnSlackUs) repeatLastFrame(nowUs);
  keyFrameAnswerDue_ = false;
  const bool settled = settleIfStill(nowUs);
  scheduleStillRefresh(generation, chain, settled ? kSettledRefreshMs : kStillRefreshMs);
}

void ScreenShareImpl::onKeyFrameRequested(uint8_t track) {
  // One task at a time, whatever the rate of requests: the task reads all
  // that came before it.
  if (keyFrameRequests_.fetch_or(track) == 0) {
    context_.postControl([this] { refreshForKeyFrame(keyFrameRequests_.exchange(0)); });
  }
}

void ScreenShareImpl::refreshForKeyFrame(uint8_t tracks) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  IMediaRouter& media = context_.media();
  // A request for a track the screen is not on asks nothing of the screen.
  const bool screenTrack = ((tracks & kCameraTrackRequest) && media.screenOnCameraTrack()) ||
                           ((tracks & kScreenTrackRequest) && media.meshScreenOnOwnTrack());
  if (!screenTrack || !media.screenSharing()) return;
  const int64_t nowUs = rtc::TimeMicros();
  // A key frame needs refining as a new picture does.
  settleMark_.store(SettleMark(nowUs));
  const int64_t dueUs = lastSentUs() + kStillRefreshUs;
  if (nowUs >= dueUs) {
    // Nothing went out for a window: the last frame goes again at once.
    repeatLastFrame(nowUs);
    restartStillRefresh(kStillRefreshMs);
    return;
  }
  // A frame went out less than a window ago, before this request: the turn
  // at the window's end answers it, and every request until then.
  if (keyFrameAnswerDue_) return;
  keyFrameAnswerDue_ = true;
  restartStillRefresh(static_cast<int32_t>((dueUs - nowUs + 999) / 1000));
}

void ScreenShareImpl::routeFrame(const std::shared_ptr<IVideoFrame>& captured) {
  const std::shared_ptr<IVideoFrame> frame = interceptCapturedFrame(captured);
  if (!frame) return;
  IMediaRouter& media = context_.media();
  const bool sharing = media.screenSharing();
  if (sharing) {
    if (const auto receivers = media.screenFrameReceivers()) {
      for (const auto& group : *receivers) group->pushVideoFrame(frame);
    }
  }
  const std::shared_ptr<const TrackSources> sources = sources_.load();
  if (!sources) return;
  if (media.meshScreenOnOwnTrack() && sources->screen) sources->screen->deliverFrame(frame);
  if (media.screenOnCameraTrack() && sources->camera) {
    sources->camera->deliverFrame(frame);
    // The size the encoder really gets, after the source's downscale.
    const auto [width, height] = sources->camera->lastFrameSize();
    if (width >= 1 && height >= 1 && geometry_.setEncodedSize(width, height)) {
      RTC_LOG(LS_INFO) << "Capture encoded size: " << width << "x" << height;
    }
  }
}

void ScreenShareImpl::onCapturerError(const std::string& message) {
  RTC_LOG(LS_ERROR) << "Desktop capturer error: " << message;
  context_.events().notifyError(ERR_INTERNAL_ERROR, "Screen capture error: " + message);
  // Posted: this may run inside a capturer call made under capturerMutex_.
  context_.postControl([this] { endShareIfCaptureEnded(); });
}

void ScreenShareImpl::endShareIfCaptureEnded() {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  int32_t screenId = 0;
  {
    std::lock_guard<std::mutex> lock(capturerMutex_);
    if (!capturer_ || capturer_->isCapturing()) return;
    screenId = sharedScreenId_;
  }
  // Otherwise the last frame would go on being sent as if the screen were
  // still shared, and the application would believe it is.
  RTC_LOG(LS_WARNING) << "Screen capture ended by itself, ending the share";
  stopScreenCaptureOnCtrl(screenId);
}

// ---- interceptors ----

void ScreenShareImpl::setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) {
  captureInterceptor_.store(
      interceptor ? std::make_shared<const CaptureFrameInterceptor>(std::move(interceptor))
                  : nullptr);
}

void ScreenShareImpl::setRenderFrameInterceptor(RenderFrameInterceptor interceptor) {
  renderInterceptor_.store(
      interceptor ? std::make_shared<const RenderFrameInterceptor>(std::move(interceptor))
                  : nullptr);
}

std::shared_ptr<IVideoFrame> ScreenShareImpl::interceptCapturedFrame(
    const std::shared_ptr<IVideoFrame>& frame) const {
  const std::shared_ptr<const CaptureFrameInterceptor> interceptor = captureInterceptor_.load();
  if (!interceptor) return frame;
  std::shared_ptr<IVideoFrame> replaced = (*interceptor)(frame);
  return replaced ? replaced : frame;
}

bool ScreenShareImpl::onRemoteVideoFrame(const std::string& userId,
                                         const std::shared_ptr<IVideoFrame>& frame) const {
  const std::shared_ptr<const RenderFrameInterceptor> interceptor = renderInterceptor_.load();
  return interceptor ? (*interceptor)(frame, userId) : true;
}

}  // namespace orvan
