// Whether Caps Lock is on at this machine's X server, for the controller's
// "kbd:caps=" message (the host follows it). Free of Xlib's headers.
// Threads: any (it opens a connection of its own).
#pragma once

#include <optional>
#include <string>

namespace kestov {

// Nothing when the display cannot be reached. `displayName` empty: $DISPLAY.
std::optional<bool> LocalCapsLockOn(const std::string& displayName = {});

}  // namespace kestov
