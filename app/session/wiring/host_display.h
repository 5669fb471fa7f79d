// The host's display before anything opens one: with no reachable display
// the host starts its own virtual one (Xvfb) and points DISPLAY at it, so
// that the toolkit, the capture and the injection all use it.
#pragma once

namespace kestov {

// False when a display was needed and none could be started.
bool PrepareHostDisplay();

}  // namespace kestov
