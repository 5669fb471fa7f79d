// Which 16x16 macroblocks of an NV12 picture changed since the previous
// picture, luma and chroma compared exactly, and the share that changed: the
// rate control plans delta frames with the share, and an encoder may code the
// unchanged blocks as skipped without searching them. Exact by design: a block
// reported unchanged that did change would leave stale pixels on the far
// screen. Keeps its own copy of the previous picture (callers reuse their
// buffers) and copies only the block rows that changed, so a still desktop costs
// one streaming compare pass, row by row, and moving content about one copy of
// the picture more. Not thread-safe.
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

  // Compares the picture (`width` x `height` luma samples, chroma interleaved
  // at half the height) with the previous one and keeps it as the new
  // previous. Share of blocks changed, 0..1; 1 for the first picture, after
  // forget(), or at a new size.
  double measure(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride, int width,
                 int height);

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
  std::vector<uint64_t> differences_;  // per word of a block row, from measure
};

}  // namespace orvan::internal
