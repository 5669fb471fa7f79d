#include "platform/linux/x11_region_overlay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen_list.h"

namespace orvan::internal {

namespace {

// The picture under the overlay shows at 60 %: black at 40 % over it.
constexpr unsigned kDimPercent = 60;
constexpr unsigned long kBorderColour = 0xff0000;
constexpr unsigned long kTextColour = 0xffffff;
constexpr int kBorderWidth = 3;
constexpr const char* kHint = "Drag to select region. Press ESC to cancel.";
constexpr int kHintX = 20;
constexpr int kHintBaseline = 40;

}  // namespace

struct X11RegionOverlay::Panel {
  ScreenInfo screen;
  Window window = None;
  Pixmap picture = None;  // the monitor as it was, undimmed
  Pixmap dimmed = None;   // the window's background
};

std::unique_ptr<X11RegionOverlay> X11RegionOverlay::Open(const std::string& displayName) {
  Display* display = OpenX11Connection(displayName);
  if (display == nullptr) return nullptr;
  std::unique_ptr<X11RegionOverlay> overlay(new X11RegionOverlay(display));
  overlay->screens_ = ListX11Screens(display);
  const Window root = DefaultRootWindow(display);
  overlay->cursor_ = XCreateFontCursor(display, XC_crosshair);
  overlay->gc_ = XCreateGC(display, root, 0, nullptr);
  // Largest first, so that a smaller monitor inside a larger one stays
  // reachable on top of it.
  std::vector<ScreenInfo> order = overlay->screens_;
  std::stable_sort(order.begin(), order.end(), [](const ScreenInfo& a, const ScreenInfo& b) {
    return int64_t{a.width} * a.height > int64_t{b.width} * b.height;
  });
  // Every picture is taken before any overlay covers the screen.
  for (const ScreenInfo& screen : order) overlay->createPanel(screen);
  for (const auto& panel : overlay->panels_) XMapRaised(display, panel->window);
  if (!overlay->panels_.empty()) {
    const Window first = overlay->panels_.front()->window;
    XGrabPointer(display, first, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, overlay->cursor_, CurrentTime);
    XGrabKeyboard(display, first, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  }
  XSync(display, False);
  return overlay;
}

X11RegionOverlay::X11RegionOverlay(_XDisplay* display) : display_(display) {}

X11RegionOverlay::~X11RegionOverlay() {
  XUngrabPointer(display_, CurrentTime);
  XUngrabKeyboard(display_, CurrentTime);
  for (const auto& panel : panels_) {
    XDestroyWindow(display_, panel->window);
    XFreePixmap(display_, panel->picture);
    XFreePixmap(display_, panel->dimmed);
  }
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  if (cursor_ != 0) XFreeCursor(display_, cursor_);
  XSync(display_, False);
  CloseX11Connection(display_);
}

void X11RegionOverlay::createPanel(const ScreenInfo& screen) {
  Display* d = display_;
  const Window root = DefaultRootWindow(d);
  const int number = DefaultScreen(d);
  const auto width = static_cast<unsigned>(screen.width);
  const auto height = static_cast<unsigned>(screen.height);
  XImage* image = XGetImage(d, root, screen.x, screen.y, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return;
  auto panel = std::make_unique<Panel>();
  panel->screen = screen;
  panel->picture = XCreatePixmap(d, root, width, height, static_cast<unsigned>(DefaultDepth(d, number)));
  panel->dimmed = XCreatePixmap(d, root, width, height, static_cast<unsigned>(DefaultDepth(d, number)));
  XPutImage(d, panel->picture, gc_, image, 0, 0, 0, 0, width, height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      unsigned long dim = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        dim |= ((((p >> shift) & 0xff) * kDimPercent / 100) & 0xff) << shift;
      }
      XPutPixel(image, x, y, dim);
    }
  }
  XPutImage(d, panel->dimmed, gc_, image, 0, 0, 0, 0, width, height);
  XDestroyImage(image);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = panel->dimmed;
  attributes.cursor = cursor_;
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  panel->window = XCreateWindow(d, root, screen.x, screen.y, width, height, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWCursor | CWEventMask,
                                &attributes);
  XStoreName(d, panel->window, "Region selector");
  panels_.push_back(std::move(panel));
}

X11RegionOverlay::Panel* X11RegionOverlay::panelOf(unsigned long window) {
  for (const auto& panel : panels_) {
    if (panel->window == window) return panel.get();
  }
  return nullptr;
}

void X11RegionOverlay::draw(const Panel& panel) {
  Display* d = display_;
  XClearWindow(d, panel.window);
  XSetForeground(d, gc_, kTextColour);
  XDrawString(d, panel.window, gc_, kHintX, kHintBaseline, kHint, static_cast<int>(std::strlen(kHint)));
  if (!dragging_ || dragPanel_ != &panel) return;
  const int x = std::min(startX_, endX_);
  const int y = std::min(startY_, endY_);
  const int width = std::abs(endX_ - startX_);
  const int height = std::abs(endY_ - startY_);
  if (width < 1 || height < 1) return;
  XCopyArea(d, panel.picture, panel.window, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), x,
            y);
  XSetForeground(d, gc_, kBorderColour);
  XSetLineAttributes(d, gc_, kBorderWidth, LineSolid, CapButt, JoinMiter);
  XDrawRectangle(d, panel.window, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  char size[32];
  std::snprintf(size, sizeof(size), "%d x %d", width, height);
  // Above the selection when there is room, else just inside its top edge.
  const int baseline = y - 5 >= 20 ? y - 5 : y + 22;
  XSetForeground(d, gc_, kTextColour);
  XDrawString(d, panel.window, gc_, x + 5, baseline, size, static_cast<int>(std::strlen(size)));
}

RegionSelection X11RegionOverlay::run(int wakeFd) {
  RegionSelection result;
  result.screenId = primaryScreenId();
  if (panels_.empty()) return result;
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Panel* panel = panelOf(event.xany.window);
      switch (event.type) {
        case Expose:
          if (panel != nullptr && event.xexpose.count == 0) draw(*panel);
          break;
        case ButtonPress:
          if (panel == nullptr || event.xbutton.button != Button1) break;
          dragging_ = true;
          dragPanel_ = panel;
          startX_ = endX_ = event.xbutton.x_root - panel->screen.x;
          startY_ = endY_ = event.xbutton.y_root - panel->screen.y;
          draw(*panel);
          break;
        case MotionNotify:
          if (!dragging_) break;
          // Coordinates of the drag's panel, wherever the pointer went.
          endX_ = event.xmotion.x_root - dragPanel_->screen.x;
          endY_ = event.xmotion.y_root - dragPanel_->screen.y;
          draw(*dragPanel_);
          break;
        case ButtonRelease: {
          if (!dragging_ || event.xbutton.button != Button1) break;
          dragging_ = false;
          endX_ = event.xbutton.x_root - dragPanel_->screen.x;
          endY_ = event.xbutton.y_root - dragPanel_->screen.y;
          const int width = std::abs(endX_ - startX_);
          const int height = std::abs(endY_ - startY_);
          if (width < kMinSelection || height < kMinSelection) return result;
          result.cancelled = false;
          result.x = std::min(startX_, endX_);
          result.y = std::min(startY_, endY_);
          result.width = width;
          result.height = height;
          result.screenId = dragPanel_->screen.id;
          return result;
        }
        case KeyPress:
          if (XLookupKeysym(&event.xkey, 0) == XK_Escape) return result;
          break;
        default:
          break;
      }
    }
    if (X11ConnectionLost(display_)) return result;
    XFlush(display_);
    // Flushing reads too: events it took off the socket (a drag's release)
    // would wait in Xlib's queue while poll sleeps on an empty socket.
    if (XPending(display_) > 0) continue;
    if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) return result;
  }
}

}  // namespace orvan::internal
