#include "platform/linux/x11_excluded_windows.h"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_image_grabber.h"
#include "platform/linux/x11_window_list.h"

namespace orvan::internal {

namespace {

constexpr int kBytesPerPixel = 4;

}  // namespace

std::unique_ptr<X11ExcludedWindows> X11ExcludedWindows::Create(Display* display, int32_t processId) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 2;
  if (!XCompositeQueryExtension(display, &eventBase, &errorBase) ||
      !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
    return nullptr;
  }
  return std::unique_ptr<X11ExcludedWindows>(new X11ExcludedWindows(display, processId));
}

X11ExcludedWindows::X11ExcludedWindows(Display* display, int32_t processId)
    : display_(display), root_(DefaultRootWindow(display)), processId_(processId) {
  TrapErrorsOf(display_);
  XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  XSync(display_, False);
}

X11ExcludedWindows::~X11ExcludedWindows() {
  if (display_ == nullptr) return;
  XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
  XSync(display_, False);
}

bool X11ExcludedWindows::ownedByProcess(Window window) {
  if (X11WindowProcess(display_, window) == processId_) return true;
  // A window manager's frame: its client is one level down.
  for (Window child : X11ChildWindows(display_, window)) {
    if (X11WindowProcess(display_, child) == processId_) return true;
  }
  return false;
}

std::vector<X11ExcludedWindows::TopLevel> X11ExcludedWindows::topLevels() {
  std::vector<TopLevel> out;
  for (Window window : X11ChildWindows(display_, root_)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
    const int border = attributes.border_width;
    out.push_back({window,
                   {attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border},
                   attributes.depth,
                   ownedByProcess(window)});
  }
  return out;
}

std::vector<CaptureRect> X11ExcludedWindows::windowRects() {
  std::vector<CaptureRect> rects;
  for (const TopLevel& top : topLevels()) {
    if (top.excluded) rects.push_back(top.outer);
  }
  return rects;
}

void X11ExcludedWindows::uncover(X11ImageGrabber& grabber, int depth, const CaptureRect& area, uint8_t* pixels,
                                 int32_t stride) {
  const std::vector<TopLevel> windows = topLevels();
  for (const TopLevel& shield : windows) {
    if (!shield.excluded) continue;
    const CaptureRect hole = Intersect(area, shield.outer);
    if (hole.empty()) continue;
    for (int32_t row = 0; row < hole.height; ++row) {
      uint8_t* line = pixels + static_cast<size_t>(hole.y - area.y + row) * stride + (hole.x - area.x) * kBytesPerPixel;
      for (int32_t x = 0; x < hole.width; ++x) std::memcpy(line + x * kBytesPerPixel, "\0\0\0\xff", 4);
    }
    // Every other window over the hole, bottom to top.
    for (const TopLevel& window : windows) {
      if (window.excluded || window.depth != depth) continue;
      const CaptureRect part = Intersect(hole, window.outer);
      if (part.empty()) continue;
      const Pixmap pixmap = XCompositeNameWindowPixmap(display_, window.window);
      uint8_t* dst = pixels + static_cast<size_t>(part.y - area.y) * stride + (part.x - area.x) * kBytesPerPixel;
      grabber.read(pixmap, part.x - window.outer.x, part.y - window.outer.y, part.width, part.height, dst, stride);
      XFreePixmap(display_, pixmap);
    }
  }
}

}  // namespace orvan::internal
