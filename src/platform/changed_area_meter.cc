#include "platform/changed_area_meter.h"

#include <cstring>

namespace orvan::internal {
namespace {

constexpr int kBlock = 16;
constexpr int kStep = 4;
constexpr int kSamplesPerRow = kBlock / kStep;
constexpr int kSamplesPerBlock = kSamplesPerRow * kSamplesPerRow;

}  // namespace

double ChangedAreaMeter::measure(const uint8_t* luma, int stride, int width, int height) {
  if (width <= 0 || height <= 0) return 1.0;
  const int blocksX = (width + kBlock - 1) / kBlock;
  const int blocksY = (height + kBlock - 1) / kBlock;
  const bool first = width != width_ || height != height_;
  if (first) {
    width_ = width;
    height_ = height;
    samples_.assign(static_cast<size_t>(blocksX) * blocksY * kSamplesPerBlock, 0);
  }
  int changed = 0;
  uint8_t grid[kSamplesPerBlock];
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      std::memset(grid, 0, sizeof(grid));
      for (int sy = 0; sy < kSamplesPerRow; ++sy) {
        const int y = by * kBlock + sy * kStep;
        if (y >= height) break;
        const uint8_t* row = luma + static_cast<size_t>(y) * stride;
        for (int sx = 0; sx < kSamplesPerRow; ++sx) {
          const int x = bx * kBlock + sx * kStep;
          if (x < width) grid[sy * kSamplesPerRow + sx] = row[x];
        }
      }
      uint8_t* previous = samples_.data() + (static_cast<size_t>(by) * blocksX + bx) * kSamplesPerBlock;
      if (std::memcmp(previous, grid, sizeof(grid)) != 0) {
        ++changed;
        std::memcpy(previous, grid, sizeof(grid));
      }
    }
  }
  if (first) return 1.0;
  return static_cast<double>(changed) / (static_cast<double>(blocksX) * blocksY);
}

}  // namespace orvan::internal
