// Opening and closing the SDK's own X connections.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <string>

struct _XDisplay;

namespace orvan::internal {

// A connection to `displayName` (empty: $DISPLAY) whose errors are trapped
// (see x11_error_trap.h) and whose loss (the server went away) does not end
// the process, as Xlib would; null when none opens.
_XDisplay* OpenX11Connection(const std::string& displayName);
// Whether the server went away; every later request on it fails at once.
bool X11ConnectionLost(_XDisplay* display);
void CloseX11Connection(_XDisplay* display);

}  // namespace orvan::internal
