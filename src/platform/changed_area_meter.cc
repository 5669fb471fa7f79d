#include "platform/changed_area_meter.h"

#include <algorithm>
#include <cstring>

#include "platform/vector_clones.h"

namespace orvan::internal {
namespace {

// 8-byte words per block row: a block is two of them, in luma (16 samples)
// and in NV12 chroma (8 pairs) alike.
constexpr int kWordsPerBlock = ChangedAreaMeter::kBlock / 8;

// differences[i] |= word i of `a` ^ word i of `b`, for `words` words: one
// streaming pass over both rows, which the compiler turns into vector code.
ORVAN_VECTOR_CLONES void OrRowDifferences(const uint8_t* __restrict a, const uint8_t* __restrict b, int words,
                                          uint64_t* __restrict differences) {
  for (int i = 0; i < words; ++i) {
    uint64_t wa;
    uint64_t wb;
    std::memcpy(&wa, a + 8 * i, 8);
    std::memcpy(&wb, b + 8 * i, 8);
    differences[i] |= wa ^ wb;
  }
}

// Whether every one of the `blocks` whole blocks already differs.
bool EveryBlockDiffers(const uint64_t* differences, int blocks) {
  for (int bx = 0; bx < blocks; ++bx) {
    if ((differences[kWordsPerBlock * bx] | differences[kWordsPerBlock * bx + 1]) == 0) return false;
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
  const Planes previous{luma_.data(), stride_, chroma_.data(), stride_};
  return compareBlocks({luma, lumaStride, chroma, chromaStride}, previous, width, height, luma_.data(),
                       chroma_.data());
}

double ChangedAreaMeter::compare(const Planes& current, const Planes& previous, int width, int height) {
  unchanged_.clear();
  if (width <= 0 || height <= 0) return 1.0;
  return compareBlocks(current, previous, width, height, nullptr, nullptr);
}

double ChangedAreaMeter::compareBlocks(const Planes& current, const Planes& previous, int width, int height,
                                       uint8_t* copyLuma, uint8_t* copyChroma) {
  const int chromaBytes = (width + 1) & ~1;
  const int chromaHeight = (height + 1) / 2;
  const int blocksX = (width + kBlock - 1) / kBlock;
  const int blocksY = (height + kBlock - 1) / kBlock;
  // Blocks whole in both planes are compared a word at a time, row by row;
  // the bytes of a block cut by the right edge one by one.
  const int wholeBlocks = width / kBlock;
  const int words = wholeBlocks * kWordsPerBlock;
  differences_.resize(static_cast<size_t>(words));
  unchanged_.assign(static_cast<size_t>(blocksX) * blocksY, 0);
  int changed = 0;
  for (int by = 0; by < blocksY; ++by) {
    const int y = by * kBlock;
    const int rows = std::min(kBlock, height - y);
    const int cy = y / 2;
    const int chromaRows = std::min(kBlock / 2, chromaHeight - cy);
    const uint8_t* newLuma = current.luma + static_cast<size_t>(y) * current.lumaStride;
    const uint8_t* newChroma = current.chroma + static_cast<size_t>(cy) * current.chromaStride;
    const uint8_t* oldLuma = previous.luma + static_cast<size_t>(y) * previous.lumaStride;
    const uint8_t* oldChroma = previous.chroma + static_cast<size_t>(cy) * previous.chromaStride;
    std::fill(differences_.begin(), differences_.end(), 0);
    bool edgeDiffers = false;
    const int edgeX = wholeBlocks * kBlock;
    // Moving content changes every block in its first rows: the rest of the
    // block row need not be read.
    bool allDiffer = false;
    for (int row = 0; row < rows && !allDiffer; ++row) {
      const uint8_t* a = newLuma + static_cast<size_t>(row) * current.lumaStride;
      const uint8_t* b = oldLuma + static_cast<size_t>(row) * previous.lumaStride;
      OrRowDifferences(a, b, words, differences_.data());
      if (edgeX < width) edgeDiffers = edgeDiffers || std::memcmp(a + edgeX, b + edgeX, width - edgeX) != 0;
      allDiffer = (edgeX == width || edgeDiffers) && EveryBlockDiffers(differences_.data(), wholeBlocks);
    }
    for (int row = 0; row < chromaRows && !allDiffer; ++row) {
      const uint8_t* a = newChroma + static_cast<size_t>(row) * current.chromaStride;
      const uint8_t* b = oldChroma + static_cast<size_t>(row) * previous.chromaStride;
      OrRowDifferences(a, b, words, differences_.data());
      if (edgeX < chromaBytes) {
        edgeDiffers = edgeDiffers || std::memcmp(a + edgeX, b + edgeX, chromaBytes - edgeX) != 0;
      }
    }
    uint8_t* const unchanged = unchanged_.data() + static_cast<size_t>(by) * blocksX;
    const int changedBefore = changed;
    for (int bx = 0; bx < wholeBlocks; ++bx) {
      if ((differences_[kWordsPerBlock * bx] | differences_[kWordsPerBlock * bx + 1]) == 0) {
        unchanged[bx] = kUnchanged;
      } else {
        ++changed;
      }
    }
    if (wholeBlocks < blocksX) {
      if (edgeDiffers) {
        ++changed;
      } else {
        unchanged[wholeBlocks] = kUnchanged;
      }
    }
    // Whole rows copy faster than the changed blocks one by one.
    if (copyLuma != nullptr && changed != changedBefore) {
      CopyRows(copyLuma + static_cast<size_t>(y) * previous.lumaStride, previous.lumaStride, newLuma,
               current.lumaStride, width, rows);
      CopyRows(copyChroma + static_cast<size_t>(cy) * previous.chromaStride, previous.chromaStride, newChroma,
               current.chromaStride, chromaBytes, chromaRows);
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(blocksX) * blocksY);
}

}  // namespace orvan::internal
