// A display capture that leaves one process's windows out: what they cover
// is put back from the windows below them, whose pixels the server keeps in
// pixmaps while the root's children are redirected (Composite, automatic
// redirection: the screen itself looks as before). Used for privacy capture,
// where the excluded windows are full-screen shields.
// X11-only header: include it only in files without libwebrtc headers.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture_geometry.h"

namespace orvan::internal {

class X11ImageGrabber;

// Used on the capture thread, with the capture's connection.
class X11ExcludedWindows {
 public:
  // Null when the server lacks Composite 0.2.
  static std::unique_ptr<X11ExcludedWindows> Create(Display* display, int32_t processId);
  ~X11ExcludedWindows();
  X11ExcludedWindows(const X11ExcludedWindows&) = delete;
  X11ExcludedWindows& operator=(const X11ExcludedWindows&) = delete;

  // The process's mapped top-level windows (a window manager's frame counts
  // when its client is the process's), in root coordinates.
  std::vector<CaptureRect> windowRects();

  // Rewrites the pixels of `area` (root coordinates; rows `stride` bytes
  // apart, BGRA) where the process's windows are with what lies below them;
  // black where no window does.
  void uncover(X11ImageGrabber& grabber, int depth, const CaptureRect& area, uint8_t* pixels, int32_t stride);

  // The connection was lost: the destructor makes no requests.
  void abandon() { display_ = nullptr; }

 private:
  struct TopLevel {
    Window window;
    CaptureRect outer;  // border included, as the named pixmap
    int depth;
    bool excluded;
  };
  X11ExcludedWindows(Display* display, int32_t processId);
  std::vector<TopLevel> topLevels();
  bool ownedByProcess(Window window);

  Display* display_;
  Window root_;
  int32_t processId_;
};

}  // namespace orvan::internal
