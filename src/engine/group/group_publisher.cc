#include "engine/group/group_publisher.h"

#include <chrono>
#include <utility>

#include "internal/webrtc_compat.h"
#include "whip/media_exchange.h"
#include "whip/whip_pusher.h"

namespace orvan::group {
namespace {

constexpr int32_t kCameraErrorCategory = 2;
constexpr int32_t kDefaultFps = 30;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

internal::WhipPublishConfig ToWhipConfig(const StreamConfig& config, const std::string& xorKey) {
  internal::WhipPublishConfig whip;
  whip.width = config.width;
  whip.height = config.height;
  whip.fps = config.fps > 0 ? config.fps : kDefaultFps;
  // The configured bitrate, else the configured maximum.
  whip.videoBitrate = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  whip.minVideoBitrateKbps = config.minVideoBitrateKbps;
  whip.vhost = config.vhost;
  whip.audioSourceType = static_cast<AudioSourceType>(config.audioSourceType);
  whip.recordingDeviceId = config.recordingDeviceId;
  whip.liveAudioScene = false;
  whip.conferenceAudioScene = true;
  whip.xorKey = xorKey;
  whip.lowStream = config.lowStreamEnabled;
  whip.lowWidth = config.lowStreamWidth;
  whip.lowHeight = config.lowStreamHeight;
  whip.lowFps = config.lowStreamFps;
  whip.lowBitrate = config.lowStreamBitrate;
  return whip;
}

}  // namespace

GroupPublisher::GroupPublisher(CameraFactory cameraFactory, Clock clock)
    : cameraFactory_(std::move(cameraFactory)), clock_(clock ? std::move(clock) : Clock(SteadyMs)) {}

GroupPublisher::~GroupPublisher() { stop(); }

void GroupPublisher::setUplinkStateCallback(UplinkStateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  uplinkCallback_ = std::move(callback);
}

void GroupPublisher::setCameraErrorCallback(CameraErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  cameraErrorCallback_ = std::move(callback);
}

bool GroupPublisher::start(const std::string& url, const StreamConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (publishing_.load()) {
    RTC_LOG(LS_WARNING) << "Already publishing";
    return true;
  }
  // The URL carries the stream's signed token: never logged whole.
  RTC_LOG(LS_INFO) << "Starting group publish to: " << whip::UrlForLog(url);
  config_ = config;
  auto pusher = std::make_unique<internal::WhipPusher>();
  pusher->setListener(this);
  if (!pusher->initialize(ToWhipConfig(config_, xorKey_))) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WhipPusher";
    return false;
  }
  pusher->setAudioEnabled(publishAudio_ && gateOpen_ && microphoneEnabled_ && !microphoneMuted_);
  if (!pusher->startPush(url)) {
    RTC_LOG(LS_ERROR) << "Failed to start WHIP push";
    pusher->release();
    return false;
  }
  pusher_ = std::move(pusher);
  url_ = url;
  publishing_.store(true);
  applySwitchesLocked();
  {
    std::lock_guard<std::mutex> reconnectLock(reconnectMutex_);
    reconnectStop_ = false;
    publishFailed_ = false;
    gaveUp_ = false;
    policy_.reset();
    reconnecting_.store(false);
    if (!reconnectThread_.joinable()) reconnectThread_ = std::thread([this] { reconnectLoop(); });
  }
  RTC_LOG(LS_INFO) << "Group publish started";
  return true;
}

void GroupPublisher::stop() {
  stopReconnect();
  std::unique_ptr<internal::WhipPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!publishing_.load() && !pusher_) return;
    RTC_LOG(LS_INFO) << "Stopping group publish";
    stopCameraLocked();
    {
      std::lock_guard<std::mutex> route(routeMutex_);
      routePusher_ = nullptr;
      routeScreen_ = routeCamera_ = false;
      preview_ = nullptr;
    }
    pusher = std::move(pusher_);
    publishing_.store(false);
  }
  // Stopped outside the lock: the publisher reports while it stops.
  if (pusher) {
    pusher->stopPush();
    pusher->release();
    pusher->setListener(nullptr);
  }
  RTC_LOG(LS_INFO) << "Group publish stopped";
}

void GroupPublisher::setPublishGateOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  gateOpen_ = open;
  applySwitchesLocked();
}

void GroupPublisher::setPublishAudioEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  publishAudio_ = enabled;
  applySwitchesLocked();
}

void GroupPublisher::setPublishVideoEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  publishVideo_ = enabled;
  applySwitchesLocked();
}

void GroupPublisher::setCameraEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameraEnabled_ = enabled;
  applySwitchesLocked();
}

void GroupPublisher::setMicrophoneEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  microphoneEnabled_ = enabled;
  applySwitchesLocked();
}

void GroupPublisher::setMicrophoneMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  microphoneMuted_ = muted;
  applySwitchesLocked();
}

void GroupPublisher::setScreenShareActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (screenShareActive_ == active) return;
  screenShareActive_ = active;
  RTC_LOG(LS_INFO) << "Screen share " << (active ? "on" : "off");
  applySwitchesLocked();
}

void GroupPublisher::setXorKey(const std::string& hexKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken by the next publisher: a running one keeps the key it started with.
  xorKey_ = hexKey;
}

void GroupPublisher::updateVideoConfig(int32_t width, int32_t height, int32_t fps, int32_t maxKbps,
                                       int32_t minKbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  const bool sizeGiven = (width >= 1 && height >= 1) || (width == 0 && height == 0);
  if (sizeGiven && (width != config_.width || height != config_.height)) {
    config_.width = width;
    config_.height = height;
    changed = true;
  }
  if (fps >= 1 && fps != config_.fps) {
    config_.fps = fps;
    changed = true;
  }
  if (maxKbps >= 1 && maxKbps != config_.maxVideoBitrateKbps) {
    config_.maxVideoBitrateKbps = maxKbps;
    changed = true;
  }
  if (minKbps != config_.minVideoBitrateKbps) {
    config_.minVideoBitrateKbps = minKbps;
    changed = true;
  }
  if (!changed) return;
  RTC_LOG(LS_INFO) << "Group publish video config -> " << config_.width << "x" << config_.height << "@"
                   << config_.fps << " max " << config_.maxVideoBitrateKbps << "kbps"
                   << (pusher_ ? "" : " (还没开始发布,先记下)");
  if (!pusher_) return;
  pusher_->updateConfig(ToWhipConfig(config_, xorKey_));
  // The camera captures at the new size and rate from now on.
  if (camera_ && camera_->isCapturing()) {
    CaptureConfig capture = camera_->getConfig();
    if (config_.width >= 1 && config_.height >= 1) {
      capture.width = config_.width;
      capture.height = config_.height;
    }
    if (config_.fps >= 1) capture.fps = config_.fps;
    camera_->updateConfig(capture);
  }
}

void GroupPublisher::setVideoBitrate(int32_t kbps) {
  if (kbps < 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  config_.videoBitrate = kbps * 1000;
  if (pusher_) pusher_->setVideoBitrate(kbps);
}

bool GroupPublisher::setLocalPreview(std::shared_ptr<IVideoRenderer> renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (renderer && !pusher_) {
    RTC_LOG(LS_WARNING) << "Cannot start local preview: no pusher or view";
    return false;
  }
  RTC_LOG(LS_INFO) << (renderer ? "Starting local preview on WhipPusher" : "Local preview detached");
  std::lock_guard<std::mutex> route(routeMutex_);
  preview_ = std::move(renderer);
  return true;
}


void GroupPublisher::applySwitchesLocked() {
  const bool videoOut = publishing_.load() && publishVideo_ && gateOpen_;
  const bool screen = videoOut && screenShareActive_;
  const bool camera = videoOut && !screenShareActive_ && cameraEnabled_;
  if (pusher_) {
    // With mixed audio and the microphone muted the publisher still sends
    // the system's sound, which only a running screen share feeds.
    const bool audio = publishAudio_ && gateOpen_ && microphoneEnabled_ &&
                       (!microphoneMuted_ || screenShareActive_);
    pusher_->setAudioEnabled(audio);
  }
  {
    std::lock_guard<std::mutex> route(routeMutex_);
    routePusher_ = pusher_.get();
    routeScreen_ = screen;
    routeCamera_ = camera;
  }
  if (camera) {
    startCameraLocked();
  } else {
    stopCameraLocked();
  }
}

void GroupPublisher::startCameraLocked() {
  if (camera_ && camera_->isCapturing()) return;
  if (!camera_) {
    if (!cameraFactory_) return;
    camera_ = cameraFactory_();
    if (!camera_) return;
  }
  CaptureConfig capture;
  capture.width = config_.width;
  capture.height = config_.height;
  capture.fps = config_.fps > 0 ? config_.fps : kDefaultFps;
  camera_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onCameraFrame(frame); });
  camera_->setErrorCallback(
      [this](int32_t code, const std::string& message) { reportCameraError(code, message); });
  const bool ok = (camera_->isInitialized() || camera_->initialize(capture) == 0) &&
                  camera_->startCapture() == 0;
  if (ok) return;
  const int32_t code = camera_->lastError();
  RTC_LOG(LS_ERROR) << "Group publisher: camera failed to start (error " << code << ")";
  camera_->setFrameCallback({});
  camera_->release();
  camera_.reset();
  reportCameraError(code, "camera failed to start");
}

void GroupPublisher::stopCameraLocked() {
  if (!camera_) return;
  camera_->setFrameCallback({});
  camera_->setErrorCallback({});
  camera_->stopCapture();
  camera_->release();
  camera_.reset();
}

void GroupPublisher::onCameraFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::shared_ptr<IVideoRenderer> preview;
  {
    std::lock_guard<std::mutex> route(routeMutex_);
    if (!routeCamera_ || !routePusher_) return;
    routePusher_->pushExternalFrame(frame);
    preview = preview_;
  }
  // Drawn outside the route lock: a slow renderer must not hold up the next frame.
  if (preview) preview->renderFrame(frame);
}

void GroupPublisher::pushScreenFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> route(routeMutex_);
  if (routeScreen_ && routePusher_) routePusher_->pushExternalFrame(frame);
}

bool GroupPublisher::uplinkStats(internal::WhipPushStats& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pusher_) return false;
  out = pusher_->getStats();
  return true;
}

// ---- reports and reconnecting ----

void GroupPublisher::report(ConnectionState state) {
  UplinkStateCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = uplinkCallback_;
  }
  if (callback) callback(state);
}

void GroupPublisher::onStateUpdate(internal::WhipPushReport state, const std::string&,
                                   const std::map<std::string, std::string>&) {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!uplinkCallback_) return;
  }
  switch (state) {
    case internal::WhipPushReport::kConnecting:
      if (!reconnecting_.load()) report(CONNECTION_STATE_CONNECTING);
      return;
    case internal::WhipPushReport::kStreaming:
      onConnected();
      report(CONNECTION_STATE_CONNECTED);
      return;
    case internal::WhipPushReport::kReconnecting:
      report(CONNECTION_STATE_RECONNECTING);
      return;
    case internal::WhipPushReport::kStopped:
      if (!reconnecting_.load()) report(CONNECTION_STATE_DISCONNECTED);
      return;
    case internal::WhipPushReport::kFailed: {
      bool retry = false;
      {
        std::lock_guard<std::mutex> lock(reconnectMutex_);
        if (!reconnectStop_ && !gaveUp_ && reconnectThread_.joinable()) {
          publishFailed_ = true;
          reconnecting_.store(true);
          retry = true;
        }
      }
      if (retry) reconnectWake_.notify_all();
      report(retry ? CONNECTION_STATE_RECONNECTING : CONNECTION_STATE_FAILED);
      return;
    }
    case internal::WhipPushReport::kIdle:
      return;
  }
}

void GroupPublisher::onError(const internal::WhipPushError& error) {
  if (error.code == kCameraErrorCategory) reportCameraError(error.detailCode, error.message);
}

void GroupPublisher::reportCameraError(int32_t code, const std::string& message) {
  CameraErrorCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = cameraErrorCallback_;
  }
  if (callback) callback(code, message);
}

void GroupPublisher::onConnected() {
  std::lock_guard<std::mutex> lock(reconnectMutex_);
  policy_.onConnected(clock_());
  if (reconnecting_.load()) {
    RTC_LOG(LS_INFO) << "推流重连成功(第 " << policy_.attempts() << " 次)";
  }
  reconnecting_.store(false);
  gaveUp_ = false;
}

void GroupPublisher::reconnectLoop() {
  std::unique_lock<std::mutex> lock(reconnectMutex_);
  while (!reconnectStop_) {
    reconnectWake_.wait(lock, [this] { return reconnectStop_ || publishFailed_; });
    if (reconnectStop_) break;
    publishFailed_ = false;
    const int64_t now = clock_();

    lock.unlock();
    int32_t status = 0;
    {
      std::lock_guard<std::mutex> main(mutex_);
      if (pusher_) status = pusher_->lastWhipHttpStatus();
    }
    lock.lock();
    const PublishReconnectPolicy::Decision decision = policy_.onFailure(now, status);
    if (decision.giveUp) {
      gaveUp_ = true;
      reconnecting_.store(false);
      RTC_LOG(LS_ERROR) << "推流重连放弃:" << decision.reason << "(共试 " << decision.attempt
                        << " 次)";
      lock.unlock();
      report(CONNECTION_STATE_FAILED);
      lock.lock();
      continue;
    }
    RTC_LOG(LS_WARNING) << "推流断开,第 " << decision.attempt << " 次重连," << decision.delayMs
                        << "ms 后开始(上次 HTTP " << status << ",这一轮已过 "
                        << decision.windowSeconds << "s)";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(decision.delayMs);
    if (reconnectWake_.wait_until(lock, deadline, [this] { return reconnectStop_; })) break;

    lock.unlock();
    bool ok = false;
    {
      std::lock_guard<std::mutex> main(mutex_);
      if (publishing_.load() && pusher_ && !url_.empty()) {
        pusher_->stopPush();
        ok = pusher_->startPush(url_);
      }
    }
    lock.lock();
    if (!ok && !reconnectStop_) publishFailed_ = true;
  }
}

void GroupPublisher::stopReconnect() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    reconnectStop_ = true;
    thread = std::move(reconnectThread_);
  }
  reconnectWake_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  reconnecting_.store(false);
}

}  // namespace orvan::group
