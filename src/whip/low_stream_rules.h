// The low stream's frame size and pacing: pure rules, shared by the frame
// path of the WHIP publisher and its tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orvan::internal {

// Without a fixed size the low stream's longer side is brought down to this.
inline constexpr int32_t kLowStreamLongSide = 320;
// A frame may come this much before its turn and still be taken: capture
// clocks jitter by a millisecond or two, and a frame skipped for being 1 ms
// early halves the low stream's rate.
inline constexpr int64_t kLowStreamPacingSlackUs = 2000;

// The size a w x h frame is sent at on the low stream: the fixed size when
// both sides are at least 1; otherwise a frame whose longer side exceeds
// `longSide` is scaled so that it becomes `longSide` (both sides even, at
// least 2), and a smaller frame keeps its size.
inline std::pair<int32_t, int32_t> LowStreamSize(int32_t width, int32_t height, int32_t fixedWidth,
                                                 int32_t fixedHeight, int32_t longSide = kLowStreamLongSide) {
  if (fixedWidth >= 1 && fixedHeight >= 1) return {fixedWidth, fixedHeight};
  if (width < 1 || height < 1 || longSide <= 0 || longSide >= std::max(width, height)) return {width, height};
  const auto even = [](int64_t side) { return static_cast<int32_t>(std::max<int64_t>(2, side - side % 2)); };
  if (width < height) {
    return {even(static_cast<int64_t>(longSide) * width / height), even(longSide)};
  }
  return {even(longSide), even(static_cast<int64_t>(longSide) * height / width)};
}

// Whether a frame arriving at `nowUs` goes to a low stream capped at `fps`
// whose last frame went at `lastUs` (0: none yet).
inline bool LowStreamFrameDue(int64_t lastUs, int64_t nowUs, int32_t fps) {
  if (fps < 1 || lastUs == 0) return true;
  return nowUs - lastUs >= 1'000'000 / fps - kLowStreamPacingSlackUs;
}

}  // namespace orvan::internal
