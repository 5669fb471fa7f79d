#include "streaming/video_source_camera.h"

#include <utility>

#include "internal/webrtc_compat.h"
#include "platform/platform_factories.h"

namespace orvan {

namespace internal {
namespace {

constexpr int kFrameLogInterval = 30;

// Every camera source of the process counts into one.
std::atomic<int64_t> gCameraFrames{0};

VideoSourceError SourceErrorOf(int32_t code) {
  if (code == -1) return VIDEO_SOURCE_ERROR_START_FAILED;
  if (code == -2) return VIDEO_SOURCE_ERROR_PERMISSION_DENIED;
  return VIDEO_SOURCE_ERROR_CAPTURE_FAILED;
}

}  // namespace

CameraVideoSource::CameraVideoSource(CapturerMaker makeCapturer) : makeCapturer_(std::move(makeCapturer)) {
  if (!makeCapturer_) makeCapturer_ = [] { return createPlatformVideoCapturer(); };
}

CameraVideoSource::~CameraVideoSource() { release(); }

CaptureConfig CameraVideoSource::captureConfigOf(const VideoSourceConfig& config) const {
  CaptureConfig capture;
  capture.width = config.width;
  capture.height = config.height;
  capture.fps = config.fps;
  capture.facing = config.cameraFacing;
  capture.deviceId = config.cameraDeviceId;
  return capture;
}

int32_t CameraVideoSource::initialize(const VideoSourceConfig& config) {
  if (getState() != VIDEO_SOURCE_IDLE) {
    RTC_LOG(LS_WARNING) << "CameraVideoSource already initialized";
    return -1;
  }
  config_ = config;
  capturer_ = makeCapturer_();
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "Failed to create platform video capturer";
    return -1;
  }
  capturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onFrame(frame); });
  capturer_->setErrorCallback([this](int32_t code, const std::string& message) { onError(code, message); });
  const int32_t result = capturer_->initialize(captureConfigOf(config));
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize video capturer: " << result;
    capturer_.reset();
    return result;
  }
  setState(VIDEO_SOURCE_INITIALIZED);
  RTC_LOG(LS_INFO) << "CameraVideoSource initialized: " << config.width << "x" << config.height << " @ "
                   << config.fps << " fps";
  return 0;
}

void CameraVideoSource::release() {
  if (getState() == VIDEO_SOURCE_IDLE) return;
  if (capturer_) {
    if (capturer_->isCapturing()) capturer_->stopCapture();
    capturer_->release();
    capturer_.reset();
  }
  setState(VIDEO_SOURCE_IDLE);
  RTC_LOG(LS_INFO) << "CameraVideoSource released";
}

bool CameraVideoSource::isInitialized() const { return getState() != VIDEO_SOURCE_IDLE; }
bool CameraVideoSource::isRunning() const { return getState() == VIDEO_SOURCE_RUNNING; }
VideoSourceState CameraVideoSource::getState() const { return static_cast<VideoSourceState>(state_.load()); }
VideoSourceConfig CameraVideoSource::getConfig() const { return config_; }

int32_t CameraVideoSource::start() {
  const VideoSourceState state = getState();
  if (state != VIDEO_SOURCE_INITIALIZED && state != VIDEO_SOURCE_PAUSED) {
    RTC_LOG(LS_WARNING) << "CameraVideoSource not ready to start, state: " << VideoSourceStateName(state);
    return -1;
  }
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "No capturer available";
    return -1;
  }
  const int32_t result = capturer_->startCapture();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to start capture: " << result;
    setState(VIDEO_SOURCE_FAILED);
    return result;
  }
  setState(VIDEO_SOURCE_RUNNING);
  RTC_LOG(LS_INFO) << "CameraVideoSource started";
  return 0;
}

int32_t CameraVideoSource::stop() {
  const VideoSourceState state = getState();
  if (state != VIDEO_SOURCE_RUNNING && state != VIDEO_SOURCE_PAUSED) return 0;
  if (capturer_) capturer_->stopCapture();
  setState(VIDEO_SOURCE_INITIALIZED);
  RTC_LOG(LS_INFO) << "CameraVideoSource stopped";
  return 0;
}

int32_t CameraVideoSource::pause() {
  if (getState() != VIDEO_SOURCE_RUNNING) return -1;
  if (capturer_) capturer_->stopCapture();
  setState(VIDEO_SOURCE_PAUSED);
  RTC_LOG(LS_INFO) << "CameraVideoSource paused";
  return 0;
}

int32_t CameraVideoSource::resume() {
  if (getState() != VIDEO_SOURCE_PAUSED || !capturer_) return -1;
  const int32_t result = capturer_->startCapture();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to resume capture: " << result;
    return result;
  }
  setState(VIDEO_SOURCE_RUNNING);
  RTC_LOG(LS_INFO) << "CameraVideoSource resumed";
  return 0;
}

int32_t CameraVideoSource::updateConfig(const VideoSourceConfig& config) {
  if (capturer_) {
    const int32_t result = capturer_->updateConfig(captureConfigOf(config));
    if (result != 0) return result;
  }
  config_ = config;
  return 0;
}

int32_t CameraVideoSource::getWidth() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getConfig().width : config_.width;
}
int32_t CameraVideoSource::getHeight() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getConfig().height : config_.height;
}
int32_t CameraVideoSource::getFps() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getConfig().fps : config_.fps;
}

void CameraVideoSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallback_ = std::move(callback);
}
void CameraVideoSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorCallback_ = std::move(callback);
}
void CameraVideoSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateCallback_ = std::move(callback);
}

int32_t CameraVideoSource::switchCamera() {
  if (!capturer_) return -1;
  const int32_t result = capturer_->switchCamera();
  if (result == 0) config_.cameraFacing = capturer_->getCurrentFacing();
  return result;
}

int32_t CameraVideoSource::getCurrentFacing() const {
  return capturer_ ? capturer_->getCurrentFacing() : config_.cameraFacing;
}

std::vector<CameraInfo> CameraVideoSource::getAvailableCameras() const {
  return capturer_ ? capturer_->getAvailableCameras() : std::vector<CameraInfo>{};
}

void CameraVideoSource::setState(VideoSourceState state) {
  const auto previous = static_cast<VideoSourceState>(state_.exchange(static_cast<int32_t>(state)));
  if (previous == state) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stateCallback_) stateCallback_(state);
}

void CameraVideoSource::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  const int64_t count = ++gCameraFrames;
  if (count % kFrameLogInterval == 0) {
    RTC_LOG(LS_INFO) << "CameraVideoSource: Received " << count << " frames from capturer";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (frameCallback_) {
    frameCallback_(frame);
    return;
  }
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) RTC_LOG(LS_WARNING) << "CameraVideoSource: Frame callback not set!";
}

void CameraVideoSource::onError(int32_t code, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Camera error: " << code << " - " << message;
  setState(VIDEO_SOURCE_FAILED);
  std::lock_guard<std::mutex> lock(mutex_);
  if (errorCallback_) errorCallback_(SourceErrorOf(code), message);
}

}  // namespace internal
}  // namespace orvan
