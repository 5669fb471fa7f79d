// Opening and closing the SDK's own X connections.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <string>

struct _XDisplay;

namespace orvan::internal {

// A connection to `displayName` (empty: $DISPLAY) whose errors are trapped
// (see x11_error_trap.h); null when none opens.
_XDisplay* OpenX11Connection(const std::string& displayName);
void CloseX11Connection(_XDisplay* display);

}  // namespace orvan::internal
