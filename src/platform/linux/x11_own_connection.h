// What both X11 renderers do with the connection of their own: open it next
// to the application's, and follow the application's window on it. Include
// only in files that use Xlib anyway (its macros clash with libwebrtc's).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace orvan::internal {

// A connection to the server of `appDisplay` (the render thread never
// touches the application's), its errors trapped, and `parent`'s attributes
// read on it. Null with `error` set when there is no display or window, the
// display cannot be opened or `parent` does not exist there. The caller
// closes it (StopTrappingErrorsOf, then CloseX11Display) and selects
// StructureNotify on `parent` to follow it. Unlike OpenX11Connection it does
// not outlive the server: it sits beside the application's own connection,
// whose loss ends the application anyway.
Display* OpenOwnConnection(void* appDisplay, unsigned long parent, XWindowAttributes* parentAttributes,
                           std::string* error);

// Shows `child` over `parent` without taking its input (the child's input
// region is empty where the server has input shapes) and selects
// StructureNotify on `parent` for FollowParent. Not synced.
void MapChildOverParent(Display* display, Window parent, Window child);

// Drains the connection's events: `width` and `height` follow `parent`'s
// size; false once `parent` was destroyed (its children went with it).
bool FollowParent(Display* display, Window parent, int* width, int* height);

}  // namespace orvan::internal
