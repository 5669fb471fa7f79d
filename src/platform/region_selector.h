// Letting the user mark a screen region before a region capture.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// Called once per request on the application's main queue (orvan::MainQueue):
// the selection in pixels of the display it was drawn on, origin at that
// display's top-left corner, and the display's id (a ScreenInfo::id); or
// cancelled = true with a 0 rectangle and the primary display's id.
typedef void (*OrvanRegionSelectorCallback)(void* userData, bool cancelled, int32_t x, int32_t y, int32_t width,
                                            int32_t height, uint32_t screenId);

// Covers every display of $DISPLAY with a dimmed overlay on which the user
// drags a rectangle (Escape, or a drag under 10 pixels either way, cancels).
// Returns at once; any thread. A request still open is cancelled first.
void orvan_platform_show_region_selector(OrvanRegionSelectorCallback callback, void* userData);
}

namespace orvan::internal {

// The same on the X display `displayName` (empty: $DISPLAY).
void ShowRegionSelector(const std::string& displayName, OrvanRegionSelectorCallback callback, void* userData);
// Whether overlays are up and taking input now.
bool RegionSelectorShowing();

}  // namespace orvan::internal
