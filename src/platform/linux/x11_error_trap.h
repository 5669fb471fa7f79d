// Xlib reports protocol errors through one process-wide handler whose default
// exits the process. The renderers' own connections expect errors (a parent
// window that vanished, for example): they are counted per connection and
// swallowed; errors on any other connection go to the handler that was there
// before. Deliberately free of Xlib types (a Display* travels as void*).
#pragma once

#include <cstdint>

namespace orvan::internal {

// Free-threaded. The handler is installed on the first call.
void TrapX11ErrorsOf(void* display);
// Call before the connection is closed.
void StopTrappingX11ErrorsOf(void* display);
// Errors seen on a trapped connection so far.
uint64_t X11ErrorsOf(void* display);

}  // namespace orvan::internal
