// What the controller's keyboard layout puts on a key.
// Threads: the Qt main thread.
#pragma once

#include <cstdint>

namespace kestov {

// The keysym on the base level of the first group of X key code `keycode`
// (the key's identity whatever Shift or the active layout do) in the
// server's current mapping, or 0 when the application does not run on X11.
uint32_t BaseKeysymOfKeycode(uint32_t keycode);

}  // namespace kestov
