// A window of the engine host on an X display that shows remote frames with
// the preferred renderer (OpenGL, or the software one when ORVAN_RENDERER
// asks): where the screen-sharing tests and the glass-to-glass benchmark look
// at what a far engine sent. No libwebrtc header may come
// near this file's Xlib.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"

namespace orvan::test {

// The time codes (tests/support/time_code.h) frames carried, with when each
// was seen: the glass-to-glass benchmark's stage marks. Free-threaded.
class TimeCodeLog {
 public:
  struct Entry {
    int code;
    int64_t us;       // steady clock when the frame came by
    int64_t frameUs;  // the frame's own timestamp
  };
  // Notes the frame's code the first time it shows up.
  void note(const IVideoFrame& frame);
  std::vector<Entry> take();

 private:
  std::mutex mutex_;
  int lastCode_ = -1;
  std::vector<Entry> entries_;
};

class RemoteView {
 public:
  RemoteView();
  ~RemoteView();
  RemoteView(const RemoteView&) = delete;
  RemoteView& operator=(const RemoteView&) = delete;

  // Maps a width x height window at the top-left corner of `display` and
  // binds the preferred renderer to it; empty on success, else the reason.
  std::string open(const std::string& display, int width, int height);
  // Draws one decoded frame as it came from the decoder; any thread.
  void draw(const std::shared_ptr<IVideoFrame>& frame);

  unsigned long window() const { return window_; }
  int64_t framesDrawn() const { return drawn_.load(); }
  int lastWidth() const { return lastWidth_.load(); }
  int lastHeight() const { return lastHeight_.load(); }
  // The codes of the frames handed to the renderer.
  TimeCodeLog& shownCodes() { return shownCodes_; }
  // The codes of the frames the renderer presented (the server holds the
  // picture), when it reports that; empty otherwise.
  TimeCodeLog& presentedCodes() { return presentedCodes_; }

 private:
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::unique_ptr<IVideoRenderer> renderer_;
  std::atomic<int64_t> drawn_{0};
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
  TimeCodeLog shownCodes_;
  TimeCodeLog presentedCodes_;
};

}  // namespace orvan::test
