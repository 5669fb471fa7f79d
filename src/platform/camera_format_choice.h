// Which of a camera's picture sizes and frame rates a capture request gets.
// Pure rules, shared by every camera back-end.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::internal {

struct CameraSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const CameraSize& other) const { return width == other.width && height == other.height; }
};

struct FrameRateRange {
  double minFps = 0;
  double maxFps = 0;
};

// The candidate closest to `width` x `height`, in the candidates' order on a
// tie. Going below the requested area costs eight times as much as going
// above it; a different aspect ratio costs 2,000,000 per unit. A request
// with a side below 1 takes the largest area (the first of equals). {0, 0}
// without candidates.
CameraSize ChooseCaptureSize(const std::vector<CameraSize>& candidates, int32_t width, int32_t height);

// The rate a camera runs at for a request of `fps` (read as 30 below 1):
// `fps` itself when a range holds it (with 0.01 of slack); else the maximum
// of the range with the smallest maximum above `fps`, else the highest
// maximum. 0 without ranges.
double ChooseFrameRate(const std::vector<FrameRateRange>& ranges, int32_t fps);

}  // namespace orvan::internal
