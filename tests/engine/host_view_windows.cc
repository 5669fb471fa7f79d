#include "host_view_windows.h"

#include <X11/Xlib.h>

namespace orvan::test {

constexpr unsigned long kBackground = 0xff00ff;  // magenta: nothing drawn here

HostViewWindows::~HostViewWindows() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

unsigned long HostViewWindows::create(int x, int y, int width, int height, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (display_ == nullptr) display_ = XOpenDisplay(nullptr);
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) {
    *error = "cannot open the display named by DISPLAY";
    return 0;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, 0, kBackground);
  XMapWindow(display, window);
  XSync(display, False);
  auto view = std::make_unique<NativeX11View>();
  view->display = display;
  view->window = window;
  views_[window] = std::move(view);
  return window;
}

NativeX11View* HostViewWindows::view(unsigned long window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = views_.find(window);
  return it != views_.end() ? it->second.get() : nullptr;
}

void HostViewWindows::destroy(unsigned long window) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (display_ == nullptr || views_.count(window) == 0) return;
  XDestroyWindow(static_cast<Display*>(display_), window);
  XSync(static_cast<Display*>(display_), False);
}

}  // namespace orvan::test
