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

// Puts the handlers that keep our connections' errors and losses from ending
// the process back on top of any that were set after them (Qt sets its own
// when its X connection opens, ending the process on any connection's loss).
// Every open above does it; call it too once another library has opened its
// X connection. Any thread.
void ReclaimX11ErrorHandlers();

// XOpenDisplay and XCloseDisplay for connections that need neither of the
// above (a renderer's beside the application's): every connection we open is
// opened and closed through these or the two above. libXext keeps one
// process-wide record of the connections that use its extensions (RandR,
// XTest, XShm, Damage, Shape...), made when the first of them sets one up and
// freed when the last of them closes, both without a lock; so each connection
// joins that record as it opens, and closes take turns with those joins.
// Any thread; `name` null: $DISPLAY.
_XDisplay* OpenX11Display(const char* name);
void CloseX11Display(_XDisplay* display);

}  // namespace orvan::internal
