// Size rules of screen capture: the captured rectangle and the output size.
#pragma once

#include <cstdint>

namespace orvan::internal {

struct CaptureRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool empty() const { return width < 1 || height < 1; }
  bool operator==(const CaptureRect& other) const = default;
};

// The part of a display (`displayWidth` x `displayHeight`, origin 0, 0) that a
// region asks for: negative x or y are cut to 0 and shorten the region by the
// same amount, and the region is cut at the display's edges. A region that
// is not in force (width or height below 1) or that leaves nothing gives the
// whole display.
CaptureRect ClampRegion(int32_t displayWidth, int32_t displayHeight, const CaptureRect& region);

// The size frames are delivered at: the source scaled down (never up) to
// fit within `limitWidth` x `limitHeight` with its aspect kept (no limit when
// either is below 1), then rounded down to even numbers. 0 x 0 when nothing
// even is left (a source 1 pixel wide, for example).
struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const FrameSize& other) const = default;
};
FrameSize OutputFrameSize(int32_t sourceWidth, int32_t sourceHeight, int32_t limitWidth, int32_t limitHeight);

// The part two rectangles share; empty when none.
CaptureRect Intersect(const CaptureRect& a, const CaptureRect& b);

}  // namespace orvan::internal
