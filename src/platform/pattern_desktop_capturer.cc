#include "platform/pattern_desktop_capturer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/bgra_to_i420.h"

namespace orvan::internal {

namespace {

constexpr int32_t kDefaultFps = 30;

int32_t RateOrDefault(int32_t fps) { return fps < 1 ? kDefaultFps : fps; }

}  // namespace

PatternDesktopCapturer::~PatternDesktopCapturer() { release(); }

std::vector<uint8_t> PatternDesktopCapturer::PatternBgra(int32_t width, int32_t height) {
  // B, G, R of each bar, left to right.
  static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                          {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  if (width < 1 || height < 1) return {};
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* bar = kBars[static_cast<size_t>(x) * 8 / width];
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = bar[0];
      p[1] = bar[1];
      p[2] = bar[2];
      p[3] = 255;
    }
  }
  return pixels;
}

void PatternDesktopCapturer::setCursorSeparate(bool separate) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorSeparate_ = separate;
}

void PatternDesktopCapturer::setCursorCallback(CursorCallback callback) {
  sinks_.setCursorCallback(std::move(callback));
}

int32_t PatternDesktopCapturer::initialize(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) return 0;
  config_ = config;
  initialized_ = true;
  return 0;
}

void PatternDesktopCapturer::release() {
  stopCapture();
  std::lock_guard<std::mutex> lock(mutex_);
  initialized_ = false;
  selected_ = false;
}

int32_t PatternDesktopCapturer::selectScreen(int32_t /*screenId*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return -1;
  selected_ = true;  // there is one screen: any id picks it
  return 0;
}

int32_t PatternDesktopCapturer::selectWindow(void* /*handle*/) { return initialized_ ? -3 : -1; }

int32_t PatternDesktopCapturer::getSelectedScreenId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_ ? static_cast<int32_t>(kScreenId) : 0;
}

int32_t PatternDesktopCapturer::startCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return -1;
  if (capturing_) return 0;
  stopRequested_ = false;
  const int32_t fps = outputFps_ > 0 ? std::min(outputFps_, RateOrDefault(config_.fps)) : RateOrDefault(config_.fps);
  const auto [width, height] = frameSizeLocked();
  thread_ = std::thread(&PatternDesktopCapturer::run, this, width, height, fps);
  capturing_ = true;
  return 0;
}

int32_t PatternDesktopCapturer::stopCapture() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!capturing_) return 0;
    stopRequested_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  sinks_.clearFrameAndError();
  capturing_ = false;
  return 0;
}

void PatternDesktopCapturer::run(int32_t width, int32_t height, int32_t fps) {
  const std::vector<uint8_t> pattern = PatternBgra(width, height);
  const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
  auto next = std::chrono::steady_clock::now();
  int64_t lastTimestampNs = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) return;
    }
    next += interval;
    int64_t timestampNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    timestampNs = std::max(timestampNs, lastTimestampNs + 1);
    lastTimestampNs = timestampNs;
    if (auto frame = BgraToI420Frame(pattern.data(), width * 4, width, height, timestampNs)) {
      sinks_.deliverFrame(frame);
    }
  }
}

std::vector<ScreenInfo> PatternDesktopCapturer::getAvailableScreens() {
  std::lock_guard<std::mutex> lock(mutex_);
  ScreenInfo screen;
  screen.id = kScreenId;
  screen.name = "Pattern";
  screen.idText = std::to_string(kScreenId);
  screen.width = config_.width > 0 ? config_.width : kDefaultWidth;
  screen.height = config_.height > 0 ? config_.height : kDefaultHeight;
  screen.isPrimary = true;
  return {screen};
}

std::vector<WindowInfo> PatternDesktopCapturer::getAvailableWindows(bool /*includeMinimized*/) { return {}; }

void PatternDesktopCapturer::setFrameCallback(FrameCallback callback) { sinks_.setFrameCallback(std::move(callback)); }

void PatternDesktopCapturer::setErrorCallback(ErrorCallback callback) { sinks_.setErrorCallback(std::move(callback)); }

int32_t PatternDesktopCapturer::updateConfig(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  return 0;
}

DesktopCaptureConfig PatternDesktopCapturer::getConfig() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

std::pair<int32_t, int32_t> PatternDesktopCapturer::frameSizeLocked() const {
  const int32_t width = config_.width > 0 ? config_.width : kDefaultWidth;
  const int32_t height = config_.height > 0 ? config_.height : kDefaultHeight;
  double scale = 1.0;
  if (outputWidth_ >= 1 && outputHeight_ >= 1) {
    scale = std::min({1.0, double(outputWidth_) / width, double(outputHeight_) / height});
  }
  return {EvenFrameSize(static_cast<int32_t>(scale * width)), EvenFrameSize(static_cast<int32_t>(scale * height))};
}

int32_t PatternDesktopCapturer::getWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameSizeLocked().first;
}

int32_t PatternDesktopCapturer::getHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameSizeLocked().second;
}

int32_t PatternDesktopCapturer::getFps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return RateOrDefault(config_.fps);
}

int32_t PatternDesktopCapturer::getScreenWidth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.width > 0 ? config_.width : kDefaultWidth;
}

int32_t PatternDesktopCapturer::getScreenHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.height > 0 ? config_.height : kDefaultHeight;
}

void PatternDesktopCapturer::setOutputSize(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputWidth_ = std::max(width, 0);
  outputHeight_ = std::max(height, 0);
}

void PatternDesktopCapturer::setOutputFps(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputFps_ = std::max(fps, 0);
}

}  // namespace orvan::internal
