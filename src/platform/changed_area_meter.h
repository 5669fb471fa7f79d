// How much of a picture changed since the previous one: the share of 16x16
// luma blocks in which any of a sparse grid of samples (every fourth pixel of
// every fourth row) differs. Cheap enough to run before every encode; small
// changes between sample points can be missed (they cost little to code).
// Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::internal {

class ChangedAreaMeter {
 public:
  // Share of blocks changed, 0..1; 1 for the first picture or a new size.
  double measure(const uint8_t* luma, int stride, int width, int height);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> samples_;  // the previous picture's grid, block by block
};

}  // namespace orvan::internal
