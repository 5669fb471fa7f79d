#include "session/view/local_caps_lock.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kestov {

std::optional<bool> LocalCapsLockOn(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return std::nullopt;
  XkbStateRec state{};
  std::optional<bool> on;
  if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) on = (state.locked_mods & LockMask) != 0;
  XCloseDisplay(display);
  return on;
}

}  // namespace kestov
