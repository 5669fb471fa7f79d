#include "streaming_manager/streaming_session_impl.h"

#include "rtc_base/logging.h"
#include "streaming/video_source.h"
#include "streaming/video_source_factory.h"
#include "streaming_manager/picture_size.h"
#include "wire/percent_encoding.h"

namespace orvan {

const char* SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::IDLE: return "IDLE";
    case SessionState::INITIALIZED: return "INITIALIZED";
    case SessionState::PREVIEWING: return "PREVIEWING";
    case SessionState::STREAMING: return "STREAMING";
    case SessionState::RECONNECTING: return "RECONNECTING";
    case SessionState::FAILED: return "FAILED";
  }
  return "UNKNOWN";
}

}  // namespace orvan

namespace orvan::internal {

std::string FullStreamUrl(const StreamConfig& config) {
  std::string url = config.host;
  for (const std::string* part : {&config.appName, &config.streamName}) {
    if (part->empty()) continue;
    if (!url.empty() && url.back() != '/') url += '/';
    url += wire::PercentEncode(*part);
  }
  std::string query;
  if (!config.streamKey.empty()) query = "key=" + wire::PercentEncode(config.streamKey);
  // An nginx-rtmp application that checks its publishers reads the signed
  // expiry and token from the publish address.
  if (!config.nginxT.empty() && !config.nginxToken.empty()) {
    query += std::string(query.empty() ? "" : "&") + "t=" + wire::PercentEncode(config.nginxT) +
             "&token=" + wire::PercentEncode(config.nginxToken);
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

int SessionErrorCode(int category) {
  switch (category) {
    case 0: return 104;
    case 1: return 300;
    case 2: return 201;
    default: return 900;
  }
}

StreamingSessionImpl::StreamingSessionImpl(std::string sessionId)
    : sessionId_(std::move(sessionId)),
      queue_(Executor::Create("orvan-session-cb")),
      video_(std::make_unique<PushVideoInput>(
          [this](const std::shared_ptr<IVideoFrame>& frame) {
            if (IPusher* pusher = framePusher_.load(std::memory_order_acquire)) pusher->pushExternalFrame(frame);
          },
          "Session " + sessionId_, nullptr,
          [this](VideoSourceError error, const std::string& message, PushVideoSource) {
            onVideoSourceError(error, message);
          })),
      sourceSwitch_("Session " + sessionId_) {}

StreamingSessionImpl::~StreamingSessionImpl() {
  stopStreaming();
  stopPreview();
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every source stops (its capture thread with it) before the publisher goes.
    video_.reset();
    framePusher_.store(nullptr);
    pusher = std::move(pusher_);
  }
  if (pusher) {
    pusher->setListener(nullptr);
    pusher->release();
  }
  if (queue_) queue_->shutdown();
}

int StreamingSessionImpl::initialize(const StreamingSessionConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() != SessionState::IDLE) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already initialized";
    return 6;
  }
  if (!IsConfiguredPictureSize(config.streamConfig.width, config.streamConfig.height)) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": "
                      << RefusedPictureSizeText(config.streamConfig.width, config.streamConfig.height);
    return 1;
  }
  config_ = config;
  const StreamConfig& stream = config.streamConfig;
  sourceConfig_ = VideoSourceConfig{};
  sourceConfig_.fps = stream.fps > 0 ? stream.fps : kPushCameraFps;
  switch (config.videoSource) {
    case PushVideoSource::SCREEN: {
      sourceConfig_.type = VIDEO_SOURCE_SCREEN;
      sourceConfig_.screenId = config.screen.screenId;
      sourceConfig_.width = config.screen.width > 0 ? config.screen.width : stream.width;
      sourceConfig_.height = config.screen.height > 0 ? config.screen.height : stream.height;
      if (config.screen.fps > 0) sourceConfig_.fps = config.screen.fps;
      sourceConfig_.captureCursor = config.screen.captureCursor;
      const ScreenSourceConfig& screen = config.screen;
      if (screen.regionWidth >= 1 && screen.regionHeight >= 1) {
        sourceConfig_.regionX = screen.regionX;
        sourceConfig_.regionY = screen.regionY;
        sourceConfig_.regionWidth = screen.regionWidth;
        sourceConfig_.regionHeight = screen.regionHeight;
      }
      // Made here only to refuse a session whose screen cannot be captured;
      // the source itself starts with the preview or the push.
      if (!VideoSourceFactory::create(sourceConfig_)) {
        RTC_LOG(LS_ERROR) << "Failed to create video source for session " << sessionId_;
        return 900;
      }
      break;
    }
    case PushVideoSource::CAMERA:
      sourceConfig_.type = VIDEO_SOURCE_CAMERA;
      break;
    default:
      // A window or a still picture needs what the configuration cannot
      // carry: such a session starts on the application's frames and
      // switches later.
      sourceConfig_.type = VIDEO_SOURCE_CUSTOM;
      video_->useCustom();
      break;
  }
  pusher_ = PusherFactory::create(static_cast<StreamingProtocol>(stream.protocol));
  if (!pusher_) return 900;
  pusher_->setListener(this);
  if (!pusher_->initialize(stream)) {
    pusher_->setListener(nullptr);
    pusher_.reset();
    return 900;
  }
  framePusher_.store(pusher_.get(), std::memory_order_release);
  setState(SessionState::INITIALIZED);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " initialized with " << VideoSourceTypeName(sourceConfig_.type)
                   << " source";
  return 0;
}
void StreamingSessionImpl::setState(SessionState state) {
  const SessionState old = state_.exchange(state);
  if (old == state) return;
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " state: " << SessionStateName(old) << " -> "
                   << SessionStateName(state);
  const std::string id = sessionId_;
  post([id, state](IStreamingSessionListener& listener) { listener.onSessionStateChanged(id, state); });
}

void StreamingSessionImpl::post(std::function<void(IStreamingSessionListener&)> call) {
  std::weak_ptr<StreamingSessionImpl> weak = weak_from_this();
  if (!queue_) return;
  queue_->post([weak, call = std::move(call)] {
    std::shared_ptr<StreamingSessionImpl> self = weak.lock();
    if (!self) return;
    std::shared_ptr<IStreamingSessionListener> listener;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      listener = self->listener_;
    }
    if (listener) call(*listener);
  });
}

SessionState StreamingSessionImpl::restingState() const {
  return previewing_.load() ? SessionState::PREVIEWING : SessionState::INITIALIZED;
}

int StreamingSessionImpl::startSourceLocked() {
  const PushVideoSource kind = PushKindOf(sourceConfig_.type);
  if (kind == PushVideoSource::CUSTOM || video_->kind() == kind) return 0;
  if (kind == PushVideoSource::BITMAP) {
    video_->resumeBitmap(sourceConfig_.fps);
    return 0;
  }
  // Nothing runs yet, so there is no first frame to wait for.
  int error = 0;
  std::unique_ptr<PendingVideoSource> pending = video_->openSource(sourceConfig_, kind, &error);
  if (!pending) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start video source";
    return 900;
  }
  video_->install(std::move(pending));
  return 0;
}

void StreamingSessionImpl::stopSourceLocked() {
  if (PushKindOf(sourceConfig_.type) != PushVideoSource::CUSTOM) video_->stop();
}

int StreamingSessionImpl::startStreaming() {
  std::shared_ptr<IPusher> pusher;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const SessionState state = state_.load();
    if (state == SessionState::IDLE || !pusher_) {
      RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " not initialized";
      return -1;
    }
    if (streaming_.load() || state == SessionState::STREAMING || state == SessionState::RECONNECTING) {
      RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already streaming";
      return 0;
    }
    if (startSourceLocked() != 0) return -1;
    pusher = pusher_;
    url = FullStreamUrl(config_.streamConfig);
    streaming_.store(true);
  }
  if (!pusher->startPush(url, "")) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start push";
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_.store(false);
    if (!previewing_.load()) stopSourceLocked();
    return -1;
  }
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " streaming started";
  return 0;
}

int StreamingSessionImpl::stopStreaming() {
  std::shared_ptr<IPusher> pusher;
  bool wasStreaming = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pusher = pusher_;
    wasStreaming = streaming_.exchange(false);
    // The preview keeps its source.
    if (!previewing_.load()) stopSourceLocked();
  }
  if (pusher && pusher->hasLiveSession()) pusher->stopPush();
  if (state_.load() != SessionState::IDLE) setState(restingState());
  if (wasStreaming) RTC_LOG(LS_INFO) << "Session " << sessionId_ << " streaming stopped";
  return 0;
}

bool StreamingSessionImpl::pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  // Accepted while the application's frames are the source; they reach the
  // preview and the publisher through the same path as captured ones.
  return video_->pushCustomFrame(frame);
}

void StreamingSessionImpl::updateConfig(const StreamConfig& config) {
  if (!IsConfiguredPictureSize(config.width, config.height)) {
    // The configuration in force stays; the publisher never sees the size.
    const std::string message = RefusedPictureSizeText(config.width, config.height);
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": " << message;
    onError({kRefusedPictureSizeCategory, message, 0, 0});
    return;
  }
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.streamConfig = config;
    pusher = pusher_;
  }
  if (pusher) pusher->updateConfig(config);
}

StreamConfig StreamingSessionImpl::getConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.streamConfig;
}

StreamingStats StreamingSessionImpl::getStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pusher_ ? pusher_->getStats() : StreamingStats{};
}

void StreamingSessionImpl::setListener(std::shared_ptr<IStreamingSessionListener> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

VideoSourceType StreamingSessionImpl::getVideoSourceType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<VideoSourceType>(sourceConfig_.type);
}

VideoSourceConfig StreamingSessionImpl::getVideoSourceConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceConfig_;
}

int StreamingSessionImpl::switchVideoSource(const VideoSourceConfig& requested) {
  if (sourceSwitch_.refusesWhileUnderWay()) return 6;
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_.load() == SessionState::IDLE) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " not initialized";
    return 2;
  }
  const StreamConfig& stream = config_.streamConfig;
  const SwitchDefaults defaults{stream.width, stream.height, stream.fps};
  VideoSourceConfig installed;
  const int result = sourceSwitch_.run(
      *video_, requested, defaults, lock, [this] { return state_.load() != SessionState::IDLE; }, &installed);
  if (result != 0) return result;
  sourceConfig_ = installed;
  // The new source proved it starts; it runs on only while something shows it.
  if (!previewing_.load() && !streaming_.load()) stopSourceLocked();
  lock.unlock();
  const std::string id = sessionId_;
  const auto type = static_cast<VideoSourceType>(installed.type);
  post([id, type](IStreamingSessionListener& listener) { listener.onVideoSourceChanged(id, type); });
  return 0;
}

bool StreamingSessionImpl::setBitmapAsVideoSource(const void* bgra, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() == SessionState::IDLE) return false;
  const int fps = config_.streamConfig.fps > 0 ? config_.streamConfig.fps : kPushCameraFps;
  if (video_->startBitmap(bgra, width, height, fps) != 0) return false;
  sourceConfig_ = VideoSourceConfig{};
  sourceConfig_.type = VIDEO_SOURCE_BITMAP;
  sourceConfig_.width = width;
  sourceConfig_.height = height;
  sourceConfig_.fps = fps;
  if (!previewing_.load() && !streaming_.load()) stopSourceLocked();
  return true;
}

int StreamingSessionImpl::startPreview(void* view) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() == SessionState::IDLE) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " not initialized";
    return 6;
  }
  if (previewing_.load()) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already previewing";
    return 0;
  }
  // Without a view the source runs and nothing is drawn.
  if (view != nullptr && video_->startPreview(view) != 0) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to bind renderer";
    return 900;
  }
  if (startSourceLocked() != 0) {
    video_->stopPreview();
    return 900;
  }
  previewing_.store(true);
  if (state_.load() == SessionState::INITIALIZED) setState(SessionState::PREVIEWING);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " preview started";
  return 0;
}

void StreamingSessionImpl::stopPreview() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!previewing_.exchange(false)) return;
  if (!streaming_.load()) stopSourceLocked();
  video_->stopPreview();
  if (state_.load() == SessionState::PREVIEWING) setState(SessionState::INITIALIZED);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " preview stopped";
}

void StreamingSessionImpl::setPreviewMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  previewMirror_[0] = horizontal;
  previewMirror_[1] = vertical;
  video_->setPreviewMirror(horizontal);
}

void StreamingSessionImpl::setStreamMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamMirror_[0] = horizontal;
  streamMirror_[1] = vertical;
  video_->setStreamMirror(horizontal, vertical);
}

void StreamingSessionImpl::setAudioEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioEnabled_.store(enabled);
  if (pusher_) pusher_->setAudioEnabled(enabled);
}

void StreamingSessionImpl::setVideoBitrate(int kbps) {
  if (kbps < 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  config_.streamConfig.videoBitrate = kbps * 1000;
  if (pusher_) pusher_->setVideoBitrate(kbps);
}

void StreamingSessionImpl::onStateUpdate(StreamingState state, const std::string&,
                                         const std::map<std::string, std::any>&) {
  switch (state) {
    case StreamingState::STREAMING: setState(SessionState::STREAMING); break;
    case StreamingState::RECONNECTING: setState(SessionState::RECONNECTING); break;
    case StreamingState::FAILED:
      streaming_.store(false);
      setState(SessionState::FAILED);
      break;
    case StreamingState::STOPPED:
      streaming_.store(false);
      if (state_.load() != SessionState::FAILED) setState(restingState());
      break;
    default: break;
  }
}

void StreamingSessionImpl::onError(const StreamingError& error) {
  const std::string id = sessionId_;
  const int code = SessionErrorCode(error.code);
  const std::string message = error.message;
  RTC_LOG(LS_ERROR) << "Session " << id << " pusher error: " << error.code << " - " << message;
  post([id, code, message](IStreamingSessionListener& listener) { listener.onSessionError(id, code, message); });
}

void StreamingSessionImpl::onVideoSourceError(VideoSourceError error, const std::string& message) {
  const std::string id = sessionId_;
  RTC_LOG(LS_ERROR) << "Session " << id << " video source error: " << static_cast<int>(error) << " - " << message;
  setState(SessionState::FAILED);
  const int code = error == VIDEO_SOURCE_ERROR_START_FAILED       ? 1
                   : error == VIDEO_SOURCE_ERROR_PERMISSION_DENIED ? 7
                                                                   : 900;
  post([id, code, message](IStreamingSessionListener& listener) { listener.onSessionError(id, code, message); });
}

void StreamingSessionImpl::onStats(const StreamingStats& stats) {
  const std::string id = sessionId_;
  post([id, stats](IStreamingSessionListener& listener) { listener.onStats(id, stats); });
}

}  // namespace orvan::internal
