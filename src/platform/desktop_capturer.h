// Screen and window capture as the SDK sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/cursor_update.h"
#include "orvan/engine_types.h"  // DesktopCaptureConfig, ScreenInfo
#include "orvan/video_frame.h"
#include "platform/video_source_error.h"

namespace orvan {

// One top-level window.
struct WindowInfo {
  uint64_t windowId = 0;  // also the handle selectWindow takes
  std::string title;
  std::string appName;
  std::string extra;  // left empty
  int32_t processId = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  bool flag1 = true;
  bool flag2 = false;
  uint64_t reserved3 = 0;
  uint64_t reserved4 = 0;
};

// A display or a single window as a stream of frames.
//
// Calling order: initialize -> optional setOutputSize/setOutputFps ->
// selectScreen or selectWindow -> setFrameCallback/setErrorCallback (and the
// cursor callback) -> startCapture -> frames -> stopCapture -> release.
// stopCapture clears the frame and error callbacks, so set them again before
// starting again. Status results: 0 success, negative failure (-1 not
// initialized, -2 the display could not be read, -3 the target does not
// exist or could not be captured).
//
// Threads: the operations come from the owner's thread, which serialises
// them. Frames, errors and cursor updates arrive on the capturer's own thread,
// never on the caller's, except the error of a restart that setOutputSize
// makes and that fails, which that call reports itself; a callback must not
// call the capturer's setters.
class IDesktopCapturer {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using ErrorCallback = std::function<void(VideoSourceError error, const std::string& message)>;
  using CursorCallback = std::function<void(const CursorUpdate&)>;

  // Destroying releases.
  virtual ~IDesktopCapturer() = default;

  // Cursor updates apart from the frames; ignored by capturers that have none.
  virtual void setCursorSeparate(bool /*separate*/) {}
  virtual void setCursorCallback(CursorCallback /*callback*/) {}

  virtual int32_t initialize(const DesktopCaptureConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // An id from getAvailableScreens, else an index into it, else the primary
  // display.
  virtual int32_t selectScreen(int32_t screenId) = 0;
  // A WindowInfo::windowId as a pointer-sized handle.
  virtual int32_t selectWindow(void* handle) = 0;
  // 1 display, 2 window.
  virtual int32_t getSourceType() const = 0;
  virtual int32_t getSelectedScreenId() const = 0;
  virtual void* getSelectedWindowHandle() const = 0;
  virtual int32_t startCapture() = 0;
  // Always 0.
  virtual int32_t stopCapture() = 0;
  virtual bool isCapturing() const = 0;
  virtual std::vector<ScreenInfo> getAvailableScreens() = 0;
  virtual std::vector<WindowInfo> getAvailableWindows(bool includeMinimized) = 0;
  virtual void refreshWindowList() = 0;
  // An empty callback detaches.
  virtual void setFrameCallback(FrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  // Stored; a running capture keeps its settings until the next start.
  virtual int32_t updateConfig(const DesktopCaptureConfig& config) = 0;
  virtual DesktopCaptureConfig getConfig() const = 0;
  // The size of the frames now delivered.
  virtual int32_t getWidth() const = 0;
  virtual int32_t getHeight() const = 0;
  virtual int32_t getFps() const = 0;
  // The captured rectangle on the virtual screen (0 for a window).
  virtual int32_t getScreenLeft() const = 0;
  virtual int32_t getScreenTop() const = 0;
  virtual int32_t getScreenWidth() const = 0;
  virtual int32_t getScreenHeight() const = 0;
  // Largest output size in pixels (0: the configured size); frames are scaled
  // down to fit, never up. A capturer that restarts its capture for the new
  // size and cannot reports that through the error callback: capture has
  // ended.
  virtual void setOutputSize(int32_t width, int32_t height) = 0;
  // Lowers the delivery rate below the configured fps (0: no limit).
  virtual void setOutputFps(int32_t fps) = 0;
};

}  // namespace orvan
