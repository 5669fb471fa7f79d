// Drawing the cursor into captured BGRA pixels, and taking it out again.
#pragma once

#include <cstdint>
#include <vector>

#include "orvan/cursor_update.h"

namespace orvan::internal {

// Used by one thread.
class CursorOverlay {
 public:
  // Blends the cursor's image (premultiplied B, G, R, A) over `bgra` (the
  // captured area, `width` x `height`, rows `stride` bytes apart, whose top-left
  // pixel is at (originX, originY) on the screen), the hotspot at the
  // cursor's position. Keeps what it covered until restore. Nothing for an
  // invisible cursor or one without an image.
  void draw(const CursorUpdate& cursor, uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
            int32_t originX, int32_t originY);
  // Puts back the pixels the last draw covered.
  void restore(uint8_t* bgra, int32_t stride);

 private:
  int32_t savedX_ = 0;
  int32_t savedY_ = 0;
  int32_t savedWidth_ = 0;
  int32_t savedHeight_ = 0;
  std::vector<uint8_t> saved_;
};

}  // namespace orvan::internal
