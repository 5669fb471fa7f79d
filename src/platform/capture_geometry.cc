#include "platform/capture_geometry.h"

#include <algorithm>

#include "platform/bgra_to_i420.h"

namespace orvan::internal {

CaptureRect ClampRegion(int32_t displayWidth, int32_t displayHeight, const CaptureRect& region) {
  const CaptureRect whole{0, 0, displayWidth, displayHeight};
  if (region.empty()) return whole;
  CaptureRect clamped;
  clamped.x = std::max(region.x, 0);
  clamped.y = std::max(region.y, 0);
  clamped.width = region.width + std::min(region.x, 0);
  clamped.height = region.height + std::min(region.y, 0);
  clamped.width = std::min(clamped.width, displayWidth - clamped.x);
  clamped.height = std::min(clamped.height, displayHeight - clamped.y);
  return clamped.empty() ? whole : clamped;
}

FrameSize OutputFrameSize(int32_t sourceWidth, int32_t sourceHeight, int32_t limitWidth, int32_t limitHeight) {
  if (sourceWidth < 1 || sourceHeight < 1) return {};
  int32_t width = sourceWidth;
  int32_t height = sourceHeight;
  if (limitWidth >= 1 && limitHeight >= 1) {
    const double scale = std::min(static_cast<double>(limitWidth) / sourceWidth,
                                  static_cast<double>(limitHeight) / sourceHeight);
    if (scale < 1.0) {
      width = static_cast<int32_t>(scale * sourceWidth);
      height = static_cast<int32_t>(scale * sourceHeight);
    }
  }
  const FrameSize size{EvenFrameSize(width), EvenFrameSize(height)};
  return size.width == 0 || size.height == 0 ? FrameSize{} : size;
}

CaptureRect Intersect(const CaptureRect& a, const CaptureRect& b) {
  const int32_t x0 = std::max(a.x, b.x);
  const int32_t y0 = std::max(a.y, b.y);
  const int32_t x1 = std::min(a.x + a.width, b.x + b.width);
  const int32_t y1 = std::min(a.y + a.height, b.y + b.height);
  if (x0 >= x1 || y0 >= y1) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace orvan::internal
