// Xlib errors on the SDK's own X connections, counted instead of fatal.
// X11-only header: include it only in files without libwebrtc headers.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace orvan::internal {

// Xlib reports errors through one process-wide handler, whose default ends
// the process. Errors on trapped connections (a window that vanished, for
// example) are expected and only counted; all others go to the handler that
// was there before. Any thread may call these.
void TrapErrorsOf(Display* display);
// Puts the trap's handler back on top when another (Qt's, for one) was set
// after it; the one found there handles the errors of untrapped connections.
void ReclaimErrorTrap();
// Call before closing the connection.
void StopTrappingErrorsOf(Display* display);
// How many errors the connection has had while trapped. Compare the counts
// before and after a request followed by XSync to learn whether it failed.
uint64_t ErrorsOf(Display* display);

}  // namespace orvan::internal
