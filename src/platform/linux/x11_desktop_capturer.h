// Screens (XRandR monitors) and windows of an X display as desktop capture.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_geometry.h"
#include "platform/desktop_capture_sinks.h"
#include "platform/desktop_capturer.h"

struct _XDisplay;

namespace orvan::internal {

class X11CaptureSession;

// Delivers I420 frames (even sizes: an odd last column or row is cut off)
// read with MIT-SHM where the server allows it, re-reading only the areas the
// server reports damaged: a still screen produces no frames. Windows are read
// from their composite pixmap, so covered parts come out right.
//
// Threads: as IDesktopCapturer; the owner's calls are serialised by a lock.
class X11DesktopCapturer : public IDesktopCapturer {
 public:
  // Null when no connection to `displayName` (empty: $DISPLAY) opens.
  static std::unique_ptr<X11DesktopCapturer> Create(const std::string& displayName);
  ~X11DesktopCapturer() override;

  void setCursorSeparate(bool separate) override;
  void setCursorCallback(CursorCallback callback) override;
  int32_t initialize(const DesktopCaptureConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_; }
  int32_t selectScreen(int32_t screenId) override;
  int32_t selectWindow(void* handle) override;
  int32_t getSourceType() const override;
  int32_t getSelectedScreenId() const override;
  void* getSelectedWindowHandle() const override;
  int32_t startCapture() override;
  int32_t stopCapture() override;
  bool isCapturing() const override;
  std::vector<ScreenInfo> getAvailableScreens() override;
  std::vector<WindowInfo> getAvailableWindows(bool includeMinimized) override;
  void refreshWindowList() override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  int32_t updateConfig(const DesktopCaptureConfig& config) override;
  DesktopCaptureConfig getConfig() const override;
  int32_t getWidth() const override;
  int32_t getHeight() const override;
  int32_t getFps() const override;
  int32_t getScreenLeft() const override;
  int32_t getScreenTop() const override;
  int32_t getScreenWidth() const override;
  int32_t getScreenHeight() const override;
  void setOutputSize(int32_t width, int32_t height) override;
  void setOutputFps(int32_t fps) override;

  // Reads without MIT-SHM from the next start on (plain GetImage requests).
  void setSharedMemoryAllowed(bool allowed);
  // From the next start on, BGRA frames of the captured pixels as read (no
  // cropping or scaling) instead of I420 ones.
  void setBgraFrames(bool bgra);
  // Whether the running capture reads through MIT-SHM.
  bool usesSharedMemory() const;

 private:
  X11DesktopCapturer(std::string displayName, _XDisplay* display);
  int32_t deliveryFpsLocked() const;
  int32_t startSessionLocked();
  // The rectangle a display capture covers (or would cover if started now).
  CaptureRect screenRectLocked() const;

  const std::string displayName_;
  _XDisplay* display_;  // for the lists; the capture has a connection of its own
  const std::shared_ptr<DesktopCaptureSinks> sinks_ = std::make_shared<DesktopCaptureSinks>();

  mutable std::mutex mutex_;
  DesktopCaptureConfig config_;
  int32_t sourceType_ = 1;
  int64_t selectedScreenId_ = -1;  // -1: none selected
  unsigned long selectedWindow_ = 0;
  int32_t outputWidth_ = 0;
  int32_t outputHeight_ = 0;
  int32_t outputFps_ = 0;
  bool cursorSeparate_ = false;
  bool allowShm_ = true;
  bool bgraFrames_ = false;
  std::vector<WindowInfo> windows_;
  std::unique_ptr<X11CaptureSession> session_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
};

}  // namespace orvan::internal
