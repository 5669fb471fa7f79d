#include "platform/linux/x11_own_connection.h"

#include <algorithm>

#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

Display* OpenOwnConnection(void* appDisplay, unsigned long parent, XWindowAttributes* parentAttributes,
                           std::string* error) {
  if (appDisplay == nullptr || parent == 0) {
    *error = "no display or window";
    return nullptr;
  }
  Display* display = XOpenDisplay(DisplayString(static_cast<Display*>(appDisplay)));
  if (display == nullptr) {
    *error = "cannot open the display";
    return nullptr;
  }
  TrapErrorsOf(display);
  if (XGetWindowAttributes(display, parent, parentAttributes) == 0) {
    *error = "no such window";
    StopTrappingErrorsOf(display);
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

bool FollowParent(Display* display, Window parent, int* width, int* height) {
  bool alive = true;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ConfigureNotify && event.xconfigure.window == parent) {
      *width = std::max(1, event.xconfigure.width);
      *height = std::max(1, event.xconfigure.height);
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == parent) {
      alive = false;
    }
  }
  return alive;
}

}  // namespace orvan::internal
