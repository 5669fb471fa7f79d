// The top-level windows of an X screen.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <vector>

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

}  // namespace orvan::internal
