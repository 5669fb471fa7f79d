// A frame counter drawn as blocks, readable after video compression: the
// glass-to-glass benchmark draws it on one display and reads it on the other,
// and the engine hosts read it from captured and decoded frames.
#pragma once

#include <cstdint>
#include <functional>

namespace orvan::test {

struct TimeCode {
  static constexpr int kBits = 16;
  static constexpr int kBlock = 48;  // pixels per side of one bit's block
  static constexpr int kLeft = 16;
  static constexpr int kTop = 16;
  // Row 0 holds the bits, row 1 their complement: a half-updated or damaged
  // code does not read as a wrong number.
  static constexpr int kWidth = kBits * kBlock;
  static constexpr int kHeight = 2 * kBlock;

  // Top-left corner of bit `bit` (0 = most significant) in row `row`.
  static int blockX(int bit) { return kLeft + bit * kBlock; }
  static int blockY(int row) { return kTop + row * kBlock; }

  // The code from a picture whose luma at (x, y) `luma` gives (0 to 255); -1
  // when the rows disagree or the picture is too small.
  static int read(const std::function<int(int x, int y)>& luma) {
    int code = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      const int x = blockX(bit) + kBlock / 2;
      const bool one = luma(x, blockY(0) + kBlock / 2) >= 128;
      const bool complement = luma(x, blockY(1) + kBlock / 2) >= 128;
      if (one == complement) return -1;
      code = (code << 1) | (one ? 1 : 0);
    }
    return code;
  }
};

}  // namespace orvan::test
