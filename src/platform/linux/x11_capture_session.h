// One running capture of an X display or window, on a thread and an X
// connection of its own.
// Free of Xlib's headers (their macros clash with libwebrtc's): X resources
// are held as their integer ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bgra_to_i420.h"
#include "platform/capture_geometry.h"
#include "platform/capture_pacer.h"
#include "platform/cursor_overlay.h"
#include "platform/desktop_capture_sinks.h"
#include "platform/desktop_capturer.h"

struct _XDisplay;
union _XEvent;

namespace orvan::internal {

class X11ImageGrabber;
class X11ExcludedWindows;

struct X11CaptureTarget {
  bool window = false;
  int64_t screenId = 0;     // display target: as IDesktopCapturer::selectScreen
  unsigned long windowId = 0;  // window target: its X id
  DesktopCaptureConfig config;
  int32_t limitWidth = 0;   // largest output size; 0: none
  int32_t limitHeight = 0;
  int32_t deliveryFps = 30;
  bool cursorSeparate = false;
  bool allowShm = true;
  // BGRA frames of the captured pixels as read (no cropping or scaling)
  // instead of I420.
  bool bgraFrames = false;
};

// Reads the target whole once, then only what the server reports damaged;
// a still screen produces no frames and costs a monitor check a second. At most deliveryFps
// frames a second. Monitor changes (XRandR) are followed: a resized monitor
// gives frames of its new size, a removed one ends capture with an error.
// The cursor is drawn into frames and, when separate, reported through the
// cursor callback with x, y relative to the captured area's top-left corner.
//
// Threads: Start and the destructor from the owner; the getters from any
// thread; frames, errors and cursor updates go to the sinks on the session's
// thread.
class X11CaptureSession {
 public:
  // Null with `status` -2 (no connection, or pixels in a layout not read
  // here) or -3 (the target is gone, unmapped, or cannot be read).
  static std::unique_ptr<X11CaptureSession> Start(const std::string& displayName, const X11CaptureTarget& target,
                                                  std::shared_ptr<DesktopCaptureSinks> sinks, int32_t* status);
  ~X11CaptureSession();
  X11CaptureSession(const X11CaptureSession&) = delete;
  X11CaptureSession& operator=(const X11CaptureSession&) = delete;

  // The captured rectangle on the virtual screen (window target: its size at
  // 0, 0).
  CaptureRect capturedRect() const;
  FrameSize frameSize() const;
  bool usesShm() const;
  // Whether a failure (the display or window went away) ended capture.
  bool ended() const { return ended_; }

 private:
  X11CaptureSession(X11CaptureTarget target, std::shared_ptr<DesktopCaptureSinks> sinks);
  int32_t setUp(const std::string& displayName);
  void tearDown();
  bool followScreen(bool first);
  bool attachWindow();
  bool nameWindowPixmap();
  void resize(const CaptureRect& rect);
  bool readAll();
  void readDamage();
  bool readArea(int x, int y, int width, int height);
  void handleEvent(union _XEvent& event);
  void pollCursor();
  void probeCapture(const uint8_t* pixels, int32_t stride, int64_t captureUs);
  void deliver();
  void run();
  void fail(const std::string& message);

  const X11CaptureTarget target_;
  const std::shared_ptr<DesktopCaptureSinks> sinks_;
  _XDisplay* display_ = nullptr;
  unsigned long root_ = 0;
  int stopFd_ = -1;
  std::thread thread_;

  int damageEventBase_ = -1;
  int fixesEventBase_ = -1;
  int randrEventBase_ = -1;
  unsigned long damage_ = 0;  // 0: no damage object (every tick reads all)
  bool composite_ = false;
  unsigned long windowPixmap_ = 0;
  int windowBorder_ = 0;
  int depth_ = 24;
  uint32_t screenId_ = 0;  // the display followed

  // Capture thread state.
  std::unique_ptr<X11ImageGrabber> grabber_;
  std::unique_ptr<X11ExcludedWindows> excluded_;  // privacy capture with Composite
  std::vector<uint8_t> composed_;                 // pixels_ with the excluded windows uncovered
  std::vector<uint8_t> pixels_;  // the captured area as BGRA, always current
  I420PicturePool pictures_;     // the delivered frames' planes, reused
  CaptureRect rect_;              // captured area in the damage drawable's coordinates
  bool dirty_ = true;             // something to deliver
  bool damaged_ = false;          // the server reported damage not yet read
  bool screenChanged_ = false;
  bool windowChanged_ = false;
  bool windowUnmapped_ = false;
  bool cursorTracking_ = false;
  bool cursorShapeChanged_ = true;
  bool cursorInside_ = false;
  int cursorAreaX_ = -1;  // relative to the captured area
  int cursorAreaY_ = -1;
  CursorUpdate cursor_;
  CursorOverlay overlay_;
  int64_t lastTimestampNs_ = 0;
  CapturePacer pacer_;
  std::chrono::steady_clock::time_point nextMonitorCheck_;

  mutable std::mutex geometryMutex_;
  CaptureRect screenRect_;  // guarded
  FrameSize frameSize_;     // guarded
  std::atomic<bool> shm_{false};
  std::atomic<bool> ended_{false};  // capture stopped by a failure
};

}  // namespace orvan::internal
