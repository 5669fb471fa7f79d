// A window of the engine host on an X display that shows remote frames with
// the OpenGL renderer: where the screen-sharing tests and the glass-to-glass
// benchmark look at what a far engine sent. No libwebrtc header may come
// near this file's Xlib.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvan/video_frame.h"

namespace orvan {
class GlVideoRenderer;
}  // namespace orvan

namespace orvan::test {

class RemoteView {
 public:
  RemoteView();
  ~RemoteView();
  RemoteView(const RemoteView&) = delete;
  RemoteView& operator=(const RemoteView&) = delete;

  // Maps a width x height window at the top-left corner of `display` and
  // binds a GL renderer to it; empty on success, else the reason.
  std::string open(const std::string& display, int width, int height);
  // Draws one decoded frame; any thread. I420 frames are handed to the
  // renderer as BGRA converted with BT.601, the matrix the capture side used.
  void draw(const std::shared_ptr<IVideoFrame>& frame);

  unsigned long window() const { return window_; }
  int64_t framesDrawn() const { return drawn_.load(); }
  int lastWidth() const { return lastWidth_.load(); }
  int lastHeight() const { return lastHeight_.load(); }

 private:
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::unique_ptr<GlVideoRenderer> renderer_;
  std::atomic<int64_t> drawn_{0};
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
};

}  // namespace orvan::test
