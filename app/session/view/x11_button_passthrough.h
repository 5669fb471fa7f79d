// The controller's picture is a native X11 window (the SDK's renderer draws
// into a child of it) inside native ancestors. Qt's X11 backend takes a
// press on such a child window as a press on a window other than the active
// one and first asks to activate the top level, waiting for the X server,
// on every press. Windows that select no button events let the X server
// pass presses and releases on to the top level's window, where Qt hands
// them to the widget under the pointer as it does for any widget without a
// window. Motion and crossings stay with the window: Qt drops the motion
// after a release when the crossings of the release's grab go elsewhere.
// Threads: the Qt main thread.
#pragma once

#include <cstdint>

namespace kestov {

// Stops `window` (a window of this application's X connection) from taking
// button presses and releases itself, core and XInput 2 alike: they go to
// its nearest ancestor that takes them. False without an X11 display.
bool PassButtonsToParent(uint64_t window);

}  // namespace kestov
