#include "platform/linux/x11_own_connection.h"

#include <X11/extensions/shape.h>

#include <algorithm>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

Display* OpenOwnConnection(void* appDisplay, unsigned long parent, XWindowAttributes* parentAttributes,
                           std::string* error) {
  if (appDisplay == nullptr || parent == 0) {
    *error = "no display or window";
    return nullptr;
  }
  Display* display = OpenX11Display(DisplayString(static_cast<Display*>(appDisplay)));
  if (display == nullptr) {
    *error = "cannot open the display";
    return nullptr;
  }
  TrapErrorsOf(display);
  if (XGetWindowAttributes(display, parent, parentAttributes) == 0) {
    *error = "no such window";
    StopTrappingErrorsOf(display);
    CloseX11Display(display);
    return nullptr;
  }
  return display;
}

void MapChildOverParent(Display* display, Window parent, Window child) {
  // Pointer and keyboard input go to the parent. Input shapes came with
  // version 1.1 of the extension.
  int eventBase = 0;
  int errorBase = 0;
  int shapeMajor = 0;
  int shapeMinor = 0;
  if (XShapeQueryExtension(display, &eventBase, &errorBase) &&
      XShapeQueryVersion(display, &shapeMajor, &shapeMinor) && (shapeMajor > 1 || shapeMinor >= 1)) {
    XShapeCombineRectangles(display, child, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
  XSelectInput(display, parent, StructureNotifyMask);
  XMapWindow(display, child);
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
