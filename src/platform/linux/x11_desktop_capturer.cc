#include "platform/linux/x11_desktop_capturer.h"

#include <algorithm>
#include <utility>

#include "platform/capture_geometry.h"
#include "platform/linux/x11_capture_session.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen_list.h"
#include "platform/linux/x11_window_list.h"
#include "rtc_base/logging.h"

namespace orvan::internal {

namespace {

constexpr int32_t kDefaultFps = 30;
constexpr int32_t kSourceDisplay = 1;
constexpr int32_t kSourceWindow = 2;

}  // namespace

std::unique_ptr<X11DesktopCapturer> X11DesktopCapturer::Create(const std::string& displayName) {
  _XDisplay* display = OpenX11Connection(displayName);
  if (display == nullptr) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: cannot open display \"" << displayName << "\"";
    return nullptr;
  }
  return std::unique_ptr<X11DesktopCapturer>(new X11DesktopCapturer(displayName, display));
}

X11DesktopCapturer::X11DesktopCapturer(std::string displayName, _XDisplay* display)
    : displayName_(std::move(displayName)), display_(display) {}

X11DesktopCapturer::~X11DesktopCapturer() {
  release();
  CloseX11Connection(display_);
}

void X11DesktopCapturer::setCursorSeparate(bool separate) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorSeparate_ = separate;
}

void X11DesktopCapturer::setCursorCallback(CursorCallback callback) { sinks_->setCursorCallback(std::move(callback)); }

int32_t X11DesktopCapturer::initialize(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    RTC_LOG(LS_INFO) << "X11DesktopCapturer: Already initialized";
    return 0;
  }
  config_ = config;
  windows_ = ListX11Windows(display_, false);
  initialized_ = true;
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Initialized - " << config.width << "x" << config.height << " @"
                   << config.fps << "fps";
  return 0;
}

void X11DesktopCapturer::release() {
  stopCapture();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return;
  initialized_ = false;
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Released";
}

int32_t X11DesktopCapturer::selectScreen(int32_t screenId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: Not initialized";
    return -1;
  }
  const std::vector<ScreenInfo> screens = ListX11Screens(display_);
  const ScreenInfo* screen = PickScreen(screens, screenId);
  if (screen == nullptr) return -3;
  if (screen->id != static_cast<uint32_t>(screenId) && (screenId < 0 || screenId >= int32_t(screens.size()))) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: screenId " << screenId << " not found, using primary display "
                        << screen->id;
  }
  sourceType_ = kSourceDisplay;
  selectedWindow_ = 0;
  selectedScreenId_ = screen->id;
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Selected screen input=" << screenId << " displayId=" << screen->id;
  return 0;
}

int32_t X11DesktopCapturer::selectWindow(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: Not initialized";
    return -1;
  }
  sourceType_ = kSourceWindow;
  selectedWindow_ = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
  selectedScreenId_ = -1;
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Selected window " << selectedWindow_;
  return 0;
}

int32_t X11DesktopCapturer::getSourceType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceType_;
}

int32_t X11DesktopCapturer::getSelectedScreenId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedScreenId_ < 0 ? 0 : static_cast<int32_t>(selectedScreenId_);
}

void* X11DesktopCapturer::getSelectedWindowHandle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(selectedWindow_));
}

int32_t X11DesktopCapturer::deliveryFpsLocked() const {
  const int32_t fps = config_.fps < 1 ? kDefaultFps : config_.fps;
  return outputFps_ > 0 ? std::min(outputFps_, fps) : fps;
}

int32_t X11DesktopCapturer::startCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: Not initialized";
    return -1;
  }
  if (capturing_ && session_ && !session_->ended()) {
    RTC_LOG(LS_WARNING) << "X11DesktopCapturer: Already capturing";
    return 0;
  }
  session_.reset();  // one that a failure ended
  return startSessionLocked();
}

int32_t X11DesktopCapturer::startSessionLocked() {
  X11CaptureTarget target;
  target.window = sourceType_ == kSourceWindow;
  target.screenId = selectedScreenId_ < 0 ? 0 : selectedScreenId_;
  target.windowId = selectedWindow_;
  target.config = config_;
  target.limitWidth = outputWidth_ >= 1 && outputHeight_ >= 1 ? outputWidth_ : config_.width;
  target.limitHeight = outputWidth_ >= 1 && outputHeight_ >= 1 ? outputHeight_ : config_.height;
  target.deliveryFps = deliveryFpsLocked();
  target.cursorSeparate = cursorSeparate_;
  target.allowShm = allowShm_;
  target.bgraFrames = bgraFrames_;
  int32_t status = 0;
  session_ = X11CaptureSession::Start(displayName_, target, sinks_, &status);
  if (!session_) {
    RTC_LOG(LS_ERROR) << "X11DesktopCapturer: Start capture failed: " << status;
    return status;
  }
  capturing_ = true;
  const CaptureRect rect = session_->capturedRect();
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Screen capture started (" << (session_->usesShm() ? "MIT-SHM" : "GetImage")
                   << ", " << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y << " @"
                   << target.deliveryFps << "fps)";
  return 0;
}

int32_t X11DesktopCapturer::stopCapture() {
  std::unique_ptr<X11CaptureSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!capturing_) return 0;
    session = std::move(session_);
    capturing_ = false;
  }
  session.reset();  // joins the capture thread
  sinks_->clearFrameAndError();
  RTC_LOG(LS_INFO) << "X11DesktopCapturer: Capture stopped";
  return 0;
}

bool X11DesktopCapturer::isCapturing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_ && session_ && !session_->ended();
}

std::vector<ScreenInfo> X11DesktopCapturer::getAvailableScreens() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListX11Screens(display_);
}

std::vector<WindowInfo> X11DesktopCapturer::getAvailableWindows(bool includeMinimized) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_ = ListX11Windows(display_, includeMinimized);
  return windows_;
}

void X11DesktopCapturer::refreshWindowList() {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_ = ListX11Windows(display_, false);
}

void X11DesktopCapturer::setFrameCallback(FrameCallback callback) { sinks_->setFrameCallback(std::move(callback)); }

void X11DesktopCapturer::setErrorCallback(ErrorCallback callback) { sinks_->setErrorCallback(std::move(callback)); }

int32_t X11DesktopCapturer::updateConfig(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  if (capturing_) RTC_LOG(LS_INFO) << "X11DesktopCapturer: Config updated, will apply on next capture start";
  return 0;
}

DesktopCaptureConfig X11DesktopCapturer::getConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

int32_t X11DesktopCapturer::getWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ ? session_->frameSize().width : std::max(config_.width, 0);
}

int32_t X11DesktopCapturer::getHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ ? session_->frameSize().height : std::max(config_.height, 0);
}

int32_t X11DesktopCapturer::getFps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.fps < 1 ? kDefaultFps : config_.fps;
}

CaptureRect X11DesktopCapturer::screenRectLocked() const {
  if (sourceType_ != kSourceDisplay) return {};
  if (session_) return session_->capturedRect();
  const std::vector<ScreenInfo> screens = ListX11Screens(display_);
  const ScreenInfo* screen = PickScreen(screens, selectedScreenId_ < 0 ? 0 : selectedScreenId_);
  if (screen == nullptr) return {};
  CaptureRect rect = ClampRegion(screen->width, screen->height,
                                 {config_.regionX, config_.regionY, config_.regionWidth, config_.regionHeight});
  rect.x += screen->x;
  rect.y += screen->y;
  return rect;
}

int32_t X11DesktopCapturer::getScreenLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenRectLocked().x;
}

int32_t X11DesktopCapturer::getScreenTop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenRectLocked().y;
}

int32_t X11DesktopCapturer::getScreenWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenRectLocked().width;
}

int32_t X11DesktopCapturer::getScreenHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenRectLocked().height;
}

void X11DesktopCapturer::setOutputSize(int32_t width, int32_t height) {
  std::unique_ptr<X11CaptureSession> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (width == outputWidth_ && height == outputHeight_) return;
    outputWidth_ = width;
    outputHeight_ = height;
    if (!capturing_ || !session_ || session_->ended()) return;
    previous = std::move(session_);
  }
  // A running capture restarts at the new size, callbacks kept. The old one
  // is joined without the lock: its last frame may still be in a callback.
  previous.reset();
  int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << "X11DesktopCapturer: Output size " << width << "x" << height << ", restarting capture";
    if (capturing_ && !session_) status = startSessionLocked();
    if (status != 0) capturing_ = false;
  }
  // Capture has ended: the owner hears it as it hears any other end, instead
  // of a source that says nothing more. Outside the lock: the callback may
  // ask how the capturer stands.
  if (status != 0) {
    sinks_->deliverError(VIDEO_SOURCE_ERROR_START_FAILED,
                         "capture restart at " + std::to_string(width) + "x" + std::to_string(height) +
                             " failed (" + std::to_string(status) + ")");
  }
}

void X11DesktopCapturer::setOutputFps(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputFps_ = std::max(fps, 0);
}

void X11DesktopCapturer::setSharedMemoryAllowed(bool allowed) {
  std::lock_guard<std::mutex> lock(mutex_);
  allowShm_ = allowed;
}

void X11DesktopCapturer::setBgraFrames(bool bgra) {
  std::lock_guard<std::mutex> lock(mutex_);
  bgraFrames_ = bgra;
}

bool X11DesktopCapturer::usesSharedMemory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ && session_->usesShm();
}

}  // namespace orvan::internal
