// What the X server grants this process, checked rather than assumed: X
// lets every client of a display read its pixels (screen capture) and, when
// the server offers the XTEST extension, post input (what accessibility
// trust grants elsewhere). Free of Xlib's headers.
// Threads: any.
#pragma once

#include <string>

namespace kestov {

struct DisplayAccess {
  std::string display;     // the name checked ($DISPLAY when empty)
  bool capture = false;    // the display could be opened
  bool injection = false;  // and it offers XTEST
};

// Opens the display (empty: $DISPLAY), asks for XTEST and closes it again.
DisplayAccess CheckDisplayAccess(const std::string& displayName = {});

}  // namespace kestov
