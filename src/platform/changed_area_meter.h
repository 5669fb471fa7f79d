// Which 16x16 macroblocks of an NV12 picture changed since the previous
// picture, luma and chroma compared exactly, and the share that changed: the
// rate control plans delta frames with the share, and an encoder may code the
// unchanged blocks as skipped without searching them. Exact by design: a block
// reported unchanged that did change would leave stale pixels on the far
// screen. Two ways to hold the previous picture:
// - compare(): the caller keeps the previous picture unchanged until the next
//   compare (an encoder holding a reference to the buffer it coded last), so
//   nothing is copied; moving content then costs a read of about one row per
//   block row, a still desktop one streaming pass over both pictures.
// - measure(): the meter keeps its own copy (for callers that reuse their
//   buffers) and copies the block rows that changed, so moving content costs
//   about one copy of the picture more.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::internal {

class ChangedAreaMeter {
 public:
  static constexpr int kBlock = 16;
  // Marks a block in unchangedBlocks(); the value x264 reads as
  // X264_MBINFO_CONSTANT.
  static constexpr uint8_t kUnchanged = 1;

  // The planes of one NV12 picture.
  struct Planes {
    const uint8_t* luma = nullptr;
    int lumaStride = 0;
    const uint8_t* chroma = nullptr;  // interleaved, at half the height
    int chromaStride = 0;
  };

  // Compares the picture (`width` x `height` luma samples, chroma interleaved
  // at half the height) with the previous one and keeps it as the new
  // previous. Share of blocks changed, 0..1; 1 for the first picture, after
  // forget(), or at a new size.
  double measure(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride, int width,
                 int height);

  // Compares `current` with `previous`, both `width` x `height`, and copies
  // nothing: share of blocks changed, 0..1, and unchangedBlocks() as after
  // measure. Leaves the meter's own copy alone (measure and compare are not
  // meant to be mixed on one meter).
  double compare(const Planes& current, const Planes& previous, int width, int height);

  // One byte per block, row by row: kUnchanged or 0, from the last measure;
  // empty when it had nothing to compare with.
  const std::vector<uint8_t>& unchangedBlocks() const { return unchanged_; }

  // Drops the previous picture: the next measure compares with nothing.
  void forget();

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;  // of the copies; the chroma copy has the same stride
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> chroma_;
  std::vector<uint8_t> unchanged_;
  std::vector<uint64_t> differences_;  // per word of a block row, from the last compare

  // Fills unchanged_ from comparing `current` with `previous`; when `copyLuma`
  // is given (the meter's own copy, which `previous` then shows), copies the
  // block rows that changed into it. Share of blocks changed.
  double compareBlocks(const Planes& current, const Planes& previous, int width, int height, uint8_t* copyLuma,
                       uint8_t* copyChroma);
};

}  // namespace orvan::internal
