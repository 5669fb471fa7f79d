#include "streaming_manager/streaming_session_impl.h"

#include "rtc_base/logging.h"
#include "streaming/video_source_factory.h"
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
  if (!config.streamKey.empty()) url += "?key=" + wire::PercentEncode(config.streamKey);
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
    : sessionId_(std::move(sessionId)), queue_(Executor::Create("orvan-session-cb")) {}

StreamingSessionImpl::~StreamingSessionImpl() {
  stopStreaming();
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source_) {
      source_->setFrameCallback(nullptr);
      source_->release();
    }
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
  config_ = config;
  if (config.videoSource == PushVideoSource::SCREEN) {
    VideoSourceConfig sourceConfig;
    sourceConfig.type = VIDEO_SOURCE_SCREEN;
    sourceConfig.screenId = config.screen.screenId;
    sourceConfig.width = config.screen.width > 0 ? config.screen.width : config.streamConfig.width;
    sourceConfig.height = config.screen.height > 0 ? config.screen.height : config.streamConfig.height;
    sourceConfig.fps = config.screen.fps > 0 ? config.screen.fps : config.streamConfig.fps;
    source_ = VideoSourceFactory::create(sourceConfig);
    if (!source_) {
      RTC_LOG(LS_ERROR) << "Failed to create video source for session " << sessionId_;
      return 900;
    }
  }
  pusher_ = PusherFactory::create(static_cast<StreamingProtocol>(config.streamConfig.protocol));
  if (!pusher_) return 900;
  pusher_->setListener(this);
  if (!pusher_->initialize(config.streamConfig)) {
    pusher_->setListener(nullptr);
    pusher_.reset();
    return 900;
  }
  setState(SessionState::INITIALIZED);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " initialized";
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
    if (state == SessionState::STREAMING || state == SessionState::RECONNECTING) return 0;
    if (source_ && !source_->isRunning()) {
      IPusher* raw = pusher_.get();
      source_->setFrameCallback([raw](const std::shared_ptr<IVideoFrame>& frame) { raw->pushExternalFrame(frame); });
      if (source_->start() != 0) {
        RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start video source";
        return -1;
      }
    }
    pusher = pusher_;
    url = FullStreamUrl(config_.streamConfig);
  }
  if (!pusher->startPush(url, "")) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start push";
    return -1;
  }
  return 0;
}

int StreamingSessionImpl::stopStreaming() {
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pusher = pusher_;
    if (source_) source_->stop();
  }
  if (pusher && pusher->hasLiveSession()) pusher->stopPush();
  if (state_.load() != SessionState::IDLE) setState(SessionState::INITIALIZED);
  return 0;
}

bool StreamingSessionImpl::pushVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (config_.videoSource != PushVideoSource::CUSTOM) return false;
    pusher = pusher_;
  }
  if (!pusher || !frame) return false;
  pusher->pushExternalFrame(frame);
  return true;
}

void StreamingSessionImpl::updateConfig(const StreamConfig& config) {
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

void StreamingSessionImpl::onStateUpdate(StreamingState state, const std::string&,
                                         const std::map<std::string, std::any>&) {
  switch (state) {
    case StreamingState::STREAMING: setState(SessionState::STREAMING); break;
    case StreamingState::RECONNECTING: setState(SessionState::RECONNECTING); break;
    case StreamingState::FAILED: setState(SessionState::FAILED); break;
    case StreamingState::STOPPED:
      if (state_.load() != SessionState::FAILED) setState(SessionState::INITIALIZED);
      break;
    default: break;
  }
}

void StreamingSessionImpl::onError(const StreamingError& error) {
  const std::string id = sessionId_;
  const int code = SessionErrorCode(error.code);
  const std::string message = error.message;
  post([id, code, message](IStreamingSessionListener& listener) { listener.onSessionError(id, code, message); });
}

}  // namespace orvan::internal
