#include "platform/changed_area_meter.h"

#include <algorithm>
#include <cstring>

namespace orvan::internal {
namespace {

// `rows` rows of `bytes` bytes equal; a full block row is compared as two
// 8-byte words, a block cut by the right edge byte by byte.
bool RowsEqual(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int bytes, int rows) {
  if (bytes == ChangedAreaMeter::kBlock) {
    for (int y = 0; y < rows; ++y, a += strideA, b += strideB) {
      uint64_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 8);
      std::memcpy(&a1, a + 8, 8);
      std::memcpy(&b0, b, 8);
      std::memcpy(&b1, b + 8, 8);
      if (((a0 ^ b0) | (a1 ^ b1)) != 0) return false;
    }
    return true;
  }
  for (int y = 0; y < rows; ++y, a += strideA, b += strideB) {
    if (std::memcmp(a, b, static_cast<size_t>(bytes)) != 0) return false;
  }
  return true;
}

void CopyRows(uint8_t* to, int strideTo, const uint8_t* from, int strideFrom, int bytes, int rows) {
  for (int y = 0; y < rows; ++y, to += strideTo, from += strideFrom) std::memcpy(to, from, static_cast<size_t>(bytes));
}

}  // namespace

void ChangedAreaMeter::forget() {
  width_ = height_ = 0;
  unchanged_.clear();
}

double ChangedAreaMeter::measure(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride,
                                 int width, int height) {
  unchanged_.clear();
  if (width <= 0 || height <= 0) {
    forget();
    return 1.0;
  }
  // NV12 chroma rows hold the width rounded up to even bytes.
  const int chromaBytes = (width + 1) & ~1;
  const int chromaHeight = (height + 1) / 2;
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    stride_ = (chromaBytes + kBlock - 1) / kBlock * kBlock;
    luma_.resize(static_cast<size_t>(stride_) * height);
    chroma_.resize(static_cast<size_t>(stride_) * chromaHeight);
    CopyRows(luma_.data(), stride_, luma, lumaStride, width, height);
    CopyRows(chroma_.data(), stride_, chroma, chromaStride, chromaBytes, chromaHeight);
    return 1.0;
  }
  const int blocksX = (width + kBlock - 1) / kBlock;
  const int blocksY = (height + kBlock - 1) / kBlock;
  unchanged_.assign(static_cast<size_t>(blocksX) * blocksY, 0);
  int changed = 0;
  for (int by = 0; by < blocksY; ++by) {
    const int y = by * kBlock;
    const int rows = std::min(kBlock, height - y);
    const int cy = y / 2;
    const int chromaRows = std::min(kBlock / 2, chromaHeight - cy);
    const uint8_t* newLuma = luma + static_cast<size_t>(y) * lumaStride;
    const uint8_t* newChroma = chroma + static_cast<size_t>(cy) * chromaStride;
    uint8_t* oldLuma = luma_.data() + static_cast<size_t>(y) * stride_;
    uint8_t* oldChroma = chroma_.data() + static_cast<size_t>(cy) * stride_;
    const int changedBefore = changed;
    for (int bx = 0; bx < blocksX; ++bx) {
      const int x = bx * kBlock;
      const int bytes = std::min(kBlock, width - x);
      const int cbytes = std::min(kBlock, chromaBytes - x);
      if (RowsEqual(newLuma + x, lumaStride, oldLuma + x, stride_, bytes, rows) &&
          RowsEqual(newChroma + x, chromaStride, oldChroma + x, stride_, cbytes, chromaRows)) {
        unchanged_[static_cast<size_t>(by) * blocksX + bx] = kUnchanged;
      } else {
        ++changed;
      }
    }
    // Whole rows copy faster than the changed blocks one by one.
    if (changed != changedBefore) {
      CopyRows(oldLuma, stride_, newLuma, lumaStride, width, rows);
      CopyRows(oldChroma, stride_, newChroma, chromaStride, chromaBytes, chromaRows);
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(blocksX) * blocksY);
}

}  // namespace orvan::internal
