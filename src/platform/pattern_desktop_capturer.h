// A desktop capturer that needs no display: colour bars at a steady rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_capture_sinks.h"
#include "platform/desktop_capturer.h"

namespace orvan::internal {

// Delivers I420 frames of PatternBgra(width, height) (the configured size,
// 640 x 360 when it is 0) at the configured rate, with strictly increasing
// timestamps, on its own thread. It lists one screen with id 1 and no
// windows; selectWindow is refused with -3. For tests and for machines
// without a display.
class PatternDesktopCapturer : public IDesktopCapturer {
 public:
  static constexpr int32_t kDefaultWidth = 640;
  static constexpr int32_t kDefaultHeight = 360;
  static constexpr uint32_t kScreenId = 1;

  PatternDesktopCapturer() = default;
  ~PatternDesktopCapturer() override;

  // Eight vertical bars (white, yellow, cyan, green, magenta, red, blue,
  // black) as B, G, R, A bytes, rows 4 * width bytes long.
  static std::vector<uint8_t> PatternBgra(int32_t width, int32_t height);

  void setCursorSeparate(bool separate) override;
  void setCursorCallback(CursorCallback callback) override;
  int32_t initialize(const DesktopCaptureConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_; }
  int32_t selectScreen(int32_t screenId) override;
  int32_t selectWindow(void* handle) override;
  int32_t getSourceType() const override { return 1; }
  int32_t getSelectedScreenId() const override;
  void* getSelectedWindowHandle() const override { return nullptr; }
  int32_t startCapture() override;
  int32_t stopCapture() override;
  bool isCapturing() const override { return capturing_; }
  std::vector<ScreenInfo> getAvailableScreens() override;
  std::vector<WindowInfo> getAvailableWindows(bool includeMinimized) override;
  void refreshWindowList() override {}
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  int32_t updateConfig(const DesktopCaptureConfig& config) override;
  DesktopCaptureConfig getConfig() const override;
  int32_t getWidth() const override;
  int32_t getHeight() const override;
  int32_t getFps() const override;
  int32_t getScreenLeft() const override { return 0; }
  int32_t getScreenTop() const override { return 0; }
  int32_t getScreenWidth() const override;
  int32_t getScreenHeight() const override;
  void setOutputSize(int32_t width, int32_t height) override;
  void setOutputFps(int32_t fps) override;

 private:
  void run(int32_t width, int32_t height, int32_t fps);
  std::pair<int32_t, int32_t> frameSizeLocked() const;

  mutable std::mutex mutex_;
  DesktopCaptureConfig config_;
  int32_t outputWidth_ = 0;
  int32_t outputHeight_ = 0;
  int32_t outputFps_ = 0;
  bool selected_ = false;
  bool cursorSeparate_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::thread thread_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  DesktopCaptureSinks sinks_;
};

}  // namespace orvan::internal
