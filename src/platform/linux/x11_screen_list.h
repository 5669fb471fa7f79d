// The displays of an X screen: its XRandR monitors.
// Free of Xlib's headers (their macros clash with libwebrtc's).
#pragma once

#include <vector>

#include "platform/desktop_capturer.h"

struct _XDisplay;

namespace orvan::internal {

// The monitors of the default screen (XRandR 1.5), the primary one first; a
// monitor's id is its name atom. Without the monitors request, or when it
// lists none, one entry covering the whole root window, with the root
// window's id.
std::vector<ScreenInfo> ListX11Screens(_XDisplay* display);

// The listed screen whose id is `screenId`, else the one at that index, else
// the primary (first) one; null only for an empty list.
const ScreenInfo* PickScreen(const std::vector<ScreenInfo>& screens, int64_t screenId);

}  // namespace orvan::internal
