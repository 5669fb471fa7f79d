#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>

#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

_XDisplay* OpenX11Connection(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display != nullptr) TrapErrorsOf(display);
  return display;
}

void CloseX11Connection(_XDisplay* display) {
  if (display == nullptr) return;
  StopTrappingErrorsOf(display);
  XCloseDisplay(display);
}

}  // namespace orvan::internal
