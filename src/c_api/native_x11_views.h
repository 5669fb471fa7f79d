// C callers name a view by its X11 window id (cast to a pointer); the
// renderers want a NativeX11View with the Xlib connection of the window's
// server. This table gives each window id one such record for the life of
// the process, on one connection to the display named by $DISPLAY, so that
// the renderer registry sees the same view for the same window.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "orvan/video_renderer.h"

namespace orvan::capi {

class NativeX11Views {
 public:
  static NativeX11Views& instance();

  // The record for `windowId`; null for window 0 or when the display cannot
  // be opened. Free-threaded.
  NativeX11View* viewOf(void* windowId);

 private:
  std::mutex mutex_;
  void* display_ = nullptr;  // opened on first use, kept for the process
  std::map<unsigned long, std::unique_ptr<NativeX11View>> views_;
};

}  // namespace orvan::capi
