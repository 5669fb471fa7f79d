#include "streaming/video_source_desktop.h"

#include <string>
#include <utility>

#include "platform/platform_factories.h"
#include "rtc_base/logging.h"

namespace orvan::internal {

namespace {

// With no consumer attached, one warning per this many frames.
constexpr uint32_t kDroppedFrameWarningInterval = 500;

DesktopCaptureConfig ToCaptureConfig(const VideoSourceConfig& config) {
  DesktopCaptureConfig capture;
  capture.width = config.width;
  capture.height = config.height;
  capture.fps = config.fps;
  capture.captureCursor = config.captureCursor;
  capture.cursorFlag = false;
  capture.separateCursor = false;
  capture.preferDxgi = config.cursorFlag;
  capture.extraFlag = false;
  capture.extraValue = 1;
  capture.regionX = config.regionX;
  capture.regionY = config.regionY;
  capture.regionWidth = config.regionWidth;
  capture.regionHeight = config.regionHeight;
  capture.excludedProcessId = 0;
  return capture;
}

}  // namespace

DesktopVideoSource::DesktopVideoSource() : DesktopVideoSource([] { return createPlatformDesktopCapturer(); }) {}

DesktopVideoSource::DesktopVideoSource(CapturerMaker makeCapturer) : makeCapturer_(std::move(makeCapturer)) {}

DesktopVideoSource::~DesktopVideoSource() { release(); }

void DesktopVideoSource::setState(VideoSourceState state) {
  if (state_.exchange(state) == state) return;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (stateCallback_) stateCallback_(state);
}

int32_t DesktopVideoSource::initialize(const VideoSourceConfig& config) {
  if (state_ != VIDEO_SOURCE_IDLE) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource already initialized";
    return -1;
  }
  config_ = config;
  desktopKind_ = config.type;
  capturer_ = makeCapturer_ ? makeCapturer_() : nullptr;
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "Failed to create platform desktop capturer";
    return -1;
  }
  if (outputWidth_ >= 1 || outputHeight_ >= 1) capturer_->setOutputSize(outputWidth_, outputHeight_);
  const DesktopCaptureConfig capture = ToCaptureConfig(config);
  if (!capture.hasRegion()) {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: Initializing with full screen capture";
  } else {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: Initializing with region capture: (" << config.regionX << ","
                     << config.regionY << " " << config.regionWidth << "x" << config.regionHeight << ")";
  }
  attachToCapturer();
  if (const int32_t result = capturer_->initialize(capture); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize desktop capturer: " << result;
    destroyCapturer();
    return result;
  }
  int32_t selected = 0;
  if (config.type == VIDEO_SOURCE_WINDOW) {
    selected = capturer_->selectWindow(config.windowHandle);
  } else if (config.type == VIDEO_SOURCE_SCREEN) {
    selected = capturer_->selectScreen(config.screenId);
  } else {
    RTC_LOG(LS_ERROR) << "Invalid video source type for desktop: " << config.type;
    destroyCapturer();
    return -2;
  }
  if (selected != 0) {
    RTC_LOG(LS_ERROR) << "Failed to select source: " << selected;
    destroyCapturer();
    return selected;
  }
  setState(VIDEO_SOURCE_INITIALIZED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource initialized: type=" << VideoSourceTypeName(config.type) << ", "
                   << config.width << "x" << config.height << " @ " << config.fps << " fps";
  return 0;
}

void DesktopVideoSource::attachToCapturer() {
  capturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onFrame(frame); });
  capturer_->setErrorCallback([this](VideoSourceError error, const std::string& message) { onError(error, message); });
}

void DesktopVideoSource::destroyCapturer() {
  if (!capturer_) return;
  if (capturer_->isCapturing()) capturer_->stopCapture();
  capturer_->release();
  capturer_.reset();
}

void DesktopVideoSource::release() {
  {
    // Cleared first: no frame or notification reaches the owner once release
    // has begun.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    frameCallback_ = nullptr;
    frameObserver_ = nullptr;
    errorCallback_ = nullptr;
    stateCallback_ = nullptr;
  }
  if (state_ == VIDEO_SOURCE_IDLE) return;
  destroyCapturer();
  setState(VIDEO_SOURCE_IDLE);
  RTC_LOG(LS_INFO) << "DesktopVideoSource released";
}

bool DesktopVideoSource::isInitialized() const { return state_ != VIDEO_SOURCE_IDLE; }

int32_t DesktopVideoSource::start() {
  const int32_t state = state_;
  if (state != VIDEO_SOURCE_INITIALIZED && state != VIDEO_SOURCE_PAUSED) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource not ready to start, state: " << VideoSourceStateName(state);
    return -1;
  }
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "No capturer available";
    return -1;
  }
  // stopCapture clears the capturer's callbacks; a restart sets them again.
  attachToCapturer();
  if (const int32_t result = capturer_->startCapture(); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to start capture: " << result;
    setState(VIDEO_SOURCE_FAILED);
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    deliveredFrames_ = 0;
  }
  setState(VIDEO_SOURCE_RUNNING);
  RTC_LOG(LS_INFO) << "DesktopVideoSource started";
  return 0;
}

int32_t DesktopVideoSource::stop() {
  const int32_t state = state_;
  if (state != VIDEO_SOURCE_RUNNING && state != VIDEO_SOURCE_PAUSED) return 0;
  if (capturer_) capturer_->stopCapture();
  setState(VIDEO_SOURCE_INITIALIZED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource stopped";
  return 0;
}

int32_t DesktopVideoSource::pause() {
  if (state_ != VIDEO_SOURCE_RUNNING) return -1;
  if (capturer_) capturer_->stopCapture();
  setState(VIDEO_SOURCE_PAUSED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource paused";
  return 0;
}

int32_t DesktopVideoSource::resume() {
  if (state_ != VIDEO_SOURCE_PAUSED) return -1;
  if (!capturer_) return -1;
  attachToCapturer();
  if (const int32_t result = capturer_->startCapture(); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to resume capture: " << result;
    return result;
  }
  setState(VIDEO_SOURCE_RUNNING);
  RTC_LOG(LS_INFO) << "DesktopVideoSource resumed";
  return 0;
}

bool DesktopVideoSource::isRunning() const { return state_ == VIDEO_SOURCE_RUNNING; }

VideoSourceType DesktopVideoSource::getType() const { return static_cast<VideoSourceType>(desktopKind_); }

VideoSourceState DesktopVideoSource::getState() const { return static_cast<VideoSourceState>(state_.load()); }

VideoSourceConfig DesktopVideoSource::getConfig() const { return config_; }

int32_t DesktopVideoSource::updateConfig(const VideoSourceConfig& config) {
  if (capturer_) {
    if (const int32_t result = capturer_->updateConfig(ToCaptureConfig(config)); result != 0) return result;
  }
  config_ = config;
  return 0;
}

int32_t DesktopVideoSource::getWidth() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getWidth() : config_.width;
}

int32_t DesktopVideoSource::getHeight() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getHeight() : config_.height;
}

int32_t DesktopVideoSource::getFps() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->getFps() : config_.fps;
}

void DesktopVideoSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void DesktopVideoSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

void DesktopVideoSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void DesktopVideoSource::setFrameObserver(FrameCallback observer) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameObserver_ = std::move(observer);
}

int32_t DesktopVideoSource::selectScreen(int32_t screenId) {
  if (capturer_) {
    if (const int32_t result = capturer_->selectScreen(screenId); result != 0) return result;
  }
  config_.screenId = screenId;
  config_.type = VIDEO_SOURCE_SCREEN;
  desktopKind_ = VIDEO_SOURCE_SCREEN;
  return 0;
}

int32_t DesktopVideoSource::selectWindow(void* handle) {
  if (capturer_) {
    if (const int32_t result = capturer_->selectWindow(handle); result != 0) return result;
  }
  config_.windowHandle = handle;
  config_.type = VIDEO_SOURCE_WINDOW;
  desktopKind_ = VIDEO_SOURCE_WINDOW;
  return 0;
}

std::vector<ScreenInfo> DesktopVideoSource::getAvailableScreens() {
  return capturer_ ? capturer_->getAvailableScreens() : std::vector<ScreenInfo>{};
}

std::vector<WindowInfo> DesktopVideoSource::getAvailableWindows(bool includeMinimized) {
  return capturer_ ? capturer_->getAvailableWindows(includeMinimized) : std::vector<WindowInfo>{};
}

void DesktopVideoSource::setOutputSize(int32_t width, int32_t height) {
  outputWidth_ = width;
  outputHeight_ = height;
  if (capturer_) capturer_->setOutputSize(width, height);
}

void DesktopVideoSource::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  ++deliveredFrames_;
  if (deliveredFrames_ == 1) {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: first frame " << frame->width() << "x" << frame->height()
                     << ", frameCallback=" << (frameCallback_ ? "set" : "NULL")
                     << ", frameObserver=" << (frameObserver_ ? "set" : "NULL");
  }
  if (!frameCallback_ && !frameObserver_ && deliveredFrames_ % kDroppedFrameWarningInterval == 0) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource: " << deliveredFrames_
                        << " frames captured but no callback/observer attached - frames are being dropped";
  }
  if (frameCallback_) frameCallback_(frame);
  if (frameObserver_) frameObserver_(frame);
}

void DesktopVideoSource::onError(VideoSourceError error, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Desktop capture error: " << error << " - " << message;
  setState(VIDEO_SOURCE_FAILED);
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (errorCallback_) errorCallback_(error, message);
}

}  // namespace orvan::internal
