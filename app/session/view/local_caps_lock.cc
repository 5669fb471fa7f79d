#include "session/view/local_caps_lock.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_connection.h"

namespace kestov {

std::optional<bool> LocalCapsLockOn(const std::string& displayName) {
  Display* display = orvan::internal::OpenX11Connection(displayName);
  if (!display) return std::nullopt;
  XkbStateRec state{};
  std::optional<bool> on;
  if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) on = (state.locked_mods & LockMask) != 0;
  orvan::internal::CloseX11Connection(display);
  return on;
}

}  // namespace kestov
