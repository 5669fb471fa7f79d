#include "platform/camera_format_choice.h"

#include <cmath>
#include <cstdlib>

namespace orvan::internal {
namespace {

constexpr int64_t kBelowAreaWeight = 8;
constexpr double kAspectWeight = 2000000.0;
constexpr double kRangeSlack = 0.01;
constexpr int32_t kDefaultFps = 30;

}  // namespace

CameraSize ChooseCaptureSize(const std::vector<CameraSize>& candidates, int32_t width, int32_t height) {
  CameraSize best;
  if (candidates.empty()) return best;
  if (width < 1 || height < 1) {
    int64_t bestArea = -1;
    for (const CameraSize& c : candidates) {
      const int64_t area = static_cast<int64_t>(c.width) * c.height;
      if (area > bestArea) {
        bestArea = area;
        best = c;
      }
    }
    return best;
  }
  const int64_t requestedArea = static_cast<int64_t>(width) * height;
  const double requestedAspect = static_cast<double>(width) / height;
  int64_t bestScore = -1;
  for (const CameraSize& c : candidates) {
    if (c.width < 1 || c.height < 1) continue;
    const int64_t area = static_cast<int64_t>(c.width) * c.height;
    int64_t score = area < requestedArea ? (requestedArea - area) * kBelowAreaWeight : area - requestedArea;
    const double aspect = static_cast<double>(c.width) / c.height;
    score += static_cast<int64_t>(std::fabs(requestedAspect - aspect) * kAspectWeight);
    if (bestScore < 0 || score < bestScore) {
      bestScore = score;
      best = c;
    }
  }
  return best;
}

double ChooseFrameRate(const std::vector<FrameRateRange>& ranges, int32_t fps) {
  if (ranges.empty()) return 0;
  if (fps < 1) fps = kDefaultFps;
  const FrameRateRange* smallestAbove = nullptr;
  const FrameRateRange* highest = nullptr;
  for (const FrameRateRange& r : ranges) {
    if (fps >= r.minFps - kRangeSlack && fps <= r.maxFps + kRangeSlack) return fps;
    if (r.maxFps > fps && (smallestAbove == nullptr || r.maxFps < smallestAbove->maxFps)) smallestAbove = &r;
    if (highest == nullptr || r.maxFps > highest->maxFps) highest = &r;
  }
  return smallestAbove != nullptr ? smallestAbove->maxFps : highest->maxFps;
}

}  // namespace orvan::internal
