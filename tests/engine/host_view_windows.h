// Windows of the engine host on $DISPLAY for the engine to draw into, each
// with the NativeX11View its renderer binds to. Kept apart from the host's
// other files: Xlib's macros clash with libwebrtc's headers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvan/video_renderer.h"

namespace orvan::test {

// Free-threaded.
class HostViewWindows {
 public:
  HostViewWindows() = default;
  ~HostViewWindows();
  HostViewWindows(const HostViewWindows&) = delete;
  HostViewWindows& operator=(const HostViewWindows&) = delete;

  // A mapped top-level window at (x, y); 0 with `error` set when there is no display.
  unsigned long create(int x, int y, int width, int height, std::string* error);
  // The view of a window made here (it stays valid until destroy); null otherwise.
  NativeX11View* view(unsigned long window);
  // Destroys the window behind the renderer's back; the view stays valid.
  void destroy(unsigned long window);

 private:
  std::mutex mutex_;
  void* display_ = nullptr;
  std::map<unsigned long, std::unique_ptr<NativeX11View>> views_;
};

}  // namespace orvan::test
