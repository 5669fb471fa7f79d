#include "session/view/keyboard_layout.h"

#include <QGuiApplication>

#include <X11/Xlib.h>

namespace kestov {

uint32_t BaseKeysymOfKeycode(uint32_t keycode) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr || keycode < 8 || keycode > 255) return 0;
  // Asked of the server each time: Xlib's own copy of the keymap is never
  // refreshed here, since Qt reads the connection's events (the mapping
  // changes among them) through XCB.
  int perKeycode = 0;
  KeySym* syms = XGetKeyboardMapping(x11->display(), static_cast<KeyCode>(keycode), 1, &perKeycode);
  if (syms == nullptr) return 0;
  const auto base = perKeycode > 0 ? static_cast<uint32_t>(syms[0]) : 0u;
  XFree(syms);
  return base;
}

}  // namespace kestov
