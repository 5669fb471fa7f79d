#include "session/view/x11_button_passthrough.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kestov {

bool PassButtonsToParent(uint64_t window) {
  auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 == nullptr ? nullptr : x11->display();
  if (display == nullptr || window == 0) return false;
  // Qt selects XInput 2 device events, which take the place of core ones;
  // its selection without the buttons.
  int count = 0;
  XIEventMask* selected = XIGetSelectedEvents(display, window, &count);
  for (int i = 0; selected != nullptr && i < count; ++i) {
    if (selected[i].mask_len > XI_ButtonRelease / 8) {
      XIClearMask(selected[i].mask, XI_ButtonPress);
      XIClearMask(selected[i].mask, XI_ButtonRelease);
    }
  }
  if (selected != nullptr) {
    XISelectEvents(display, window, selected, count);
    XFree(selected);
  }
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) != 0) {
    XSelectInput(display, window, attributes.your_event_mask & ~(ButtonPressMask | ButtonReleaseMask));
  }
  XFlush(display);
  return true;
}

}  // namespace kestov
