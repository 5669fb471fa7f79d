// The region selector's overlays on an X display.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_capturer.h"

struct _XDisplay;
struct _XGC;

namespace orvan::internal {

struct RegionSelection {
  bool cancelled = true;
  int32_t x = 0;  // pixels of the display, from its top-left corner
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t screenId = 0;
};

// One override-redirect window per monitor showing that monitor's picture
// darkened to 60 % (no compositor is needed for the dimming), with a
// crosshair cursor and the hint text. The selection shows undimmed with a
// red border and its size. Where monitors overlap, the smallest is on top.
//
// Threads: one thread from Open to destruction.
class X11RegionOverlay {
 public:
  // Selections narrower or lower than this cancel.
  static constexpr int32_t kMinSelection = 10;

  // Opens a connection of its own, puts the overlays up and takes the pointer
  // and keyboard. Null when no display opens.
  static std::unique_ptr<X11RegionOverlay> Open(const std::string& displayName);
  ~X11RegionOverlay();
  X11RegionOverlay(const X11RegionOverlay&) = delete;
  X11RegionOverlay& operator=(const X11RegionOverlay&) = delete;

  // Until the user finishes or cancels, or `wakeFd` becomes readable (a
  // cancellation).
  RegionSelection run(int wakeFd);
  uint32_t primaryScreenId() const { return screens_.empty() ? 0 : screens_.front().id; }

 private:
  struct Panel;
  explicit X11RegionOverlay(_XDisplay* display);
  void createPanel(const ScreenInfo& screen);
  void draw(const Panel& panel);
  Panel* panelOf(unsigned long window);

  _XDisplay* display_;
  std::vector<ScreenInfo> screens_;  // primary first
  std::vector<std::unique_ptr<Panel>> panels_;
  unsigned long cursor_ = 0;
  _XGC* gc_ = nullptr;
  bool dragging_ = false;
  Panel* dragPanel_ = nullptr;
  int startX_ = 0;  // in the drag panel's coordinates
  int startY_ = 0;
  int endX_ = 0;
  int endY_ = 0;
};

}  // namespace orvan::internal
