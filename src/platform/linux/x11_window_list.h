// The top-level windows of an X screen.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <vector>

#include "platform/capture_geometry.h"
#include "platform/desktop_capturer.h"

struct _XDisplay;

namespace orvan::internal {

// Windows smaller than this in either direction are left out (tool tips,
// docks, stray helpers).
constexpr int kMinListedWindowSize = 50;

// The window manager's client list (_NET_CLIENT_LIST) in stacking order;
// without a window manager, the root window's mapped children that are
// input-output windows and not override-redirect. Unmapped (minimized)
// clients only with `includeMinimized`.
std::vector<WindowInfo> ListX11Windows(_XDisplay* display, bool includeMinimized);

// Where the mapped windows of process `processId` (by _NET_WM_PID) are on
// the root window, decorations of a window manager's frame left out; any
// size counts.
std::vector<CaptureRect> X11WindowRectsOfProcess(_XDisplay* display, int32_t processId);

// The children of `window`, bottom of the stack first.
std::vector<unsigned long> X11ChildWindows(_XDisplay* display, unsigned long window);
// The process a window says it belongs to (_NET_WM_PID); 0 when it does not say.
int32_t X11WindowProcess(_XDisplay* display, unsigned long window);

}  // namespace orvan::internal
