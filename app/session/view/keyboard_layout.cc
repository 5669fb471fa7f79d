#include "session/view/keyboard_layout.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kestov {

uint32_t BaseKeysymOfKeycode(uint32_t keycode) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->display() == nullptr || keycode < 8 || keycode > 255) return 0;
  return static_cast<uint32_t>(XkbKeycodeToKeysym(x11->display(), static_cast<KeyCode>(keycode), 0, 0));
}

}  // namespace kestov
