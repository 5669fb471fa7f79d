#include "platform/linux/x11_excluded_windows.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_image_grabber.h"

namespace orvan::internal {

namespace {

constexpr int kBytesPerPixel = 4;

CaptureRect Intersection(const CaptureRect& a, const CaptureRect& b) {
  const int32_t x0 = std::max(a.x, b.x);
  const int32_t y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.x + a.width, b.x + b.width);
  const int32_t y1 = std::min(a.y + a.height, b.y + b.height);
  if (x0 >= x1 || y0 >= y1) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<Window> ChildrenOf(Display* display, Window window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
    out.assign(children, children + count);  // bottom to top
  }
  if (children != nullptr) XFree(children);
  return out;
}

int32_t ProcessOfWindow(Display* display, Window window) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  int32_t pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    pid = static_cast<int32_t>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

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
  if (ProcessOfWindow(display_, window) == processId_) return true;
  // A window manager's frame: its client is one level down.
  for (Window child : ChildrenOf(display_, window)) {
    if (ProcessOfWindow(display_, child) == processId_) return true;
  }
  return false;
}

std::vector<X11ExcludedWindows::TopLevel> X11ExcludedWindows::topLevels() {
  std::vector<TopLevel> out;
  for (Window window : ChildrenOf(display_, root_)) {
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
    const CaptureRect hole = Intersection(area, shield.outer);
    if (hole.empty()) continue;
    for (int32_t row = 0; row < hole.height; ++row) {
      uint8_t* line = pixels + static_cast<size_t>(hole.y - area.y + row) * stride + (hole.x - area.x) * kBytesPerPixel;
      for (int32_t x = 0; x < hole.width; ++x) std::memcpy(line + x * kBytesPerPixel, "\0\0\0\xff", 4);
    }
    // Every other window over the hole, bottom to top.
    for (const TopLevel& window : windows) {
      if (window.excluded || window.depth != depth) continue;
      const CaptureRect part = Intersection(hole, window.outer);
      if (part.empty()) continue;
      const Pixmap pixmap = XCompositeNameWindowPixmap(display_, window.window);
      uint8_t* dst = pixels + static_cast<size_t>(part.y - area.y) * stride + (part.x - area.x) * kBytesPerPixel;
      grabber.read(pixmap, part.x - window.outer.x, part.y - window.outer.y, part.width, part.height, dst, stride);
      XFreePixmap(display_, pixmap);
    }
  }
}

}  // namespace orvan::internal
