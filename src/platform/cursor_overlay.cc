#include "platform/cursor_overlay.h"

#include <algorithm>
#include <cstring>

namespace orvan::internal {

void CursorOverlay::draw(const CursorUpdate& cursor, uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                         int32_t originX, int32_t originY) {
  savedWidth_ = savedHeight_ = 0;
  if (!cursor.visible || cursor.width < 1 || cursor.height < 1 ||
      cursor.image.size() < static_cast<size_t>(cursor.width) * cursor.height * 4) {
    return;
  }
  // The cursor's top-left corner in the captured area.
  const int32_t left = cursor.x - cursor.hotspotX - originX;
  const int32_t top = cursor.y - cursor.hotspotY - originY;
  const int32_t x0 = std::max(left, 0);
  const int32_t y0 = std::max(top, 0);
  const int32_t x1 = std::min(left + cursor.width, width);
  const int32_t y1 = std::min(top + cursor.height, height);
  if (x0 >= x1 || y0 >= y1) return;
  savedX_ = x0;
  savedY_ = y0;
  savedWidth_ = x1 - x0;
  savedHeight_ = y1 - y0;
  saved_.resize(static_cast<size_t>(savedWidth_) * savedHeight_ * 4);
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = bgra + static_cast<size_t>(y) * stride;
    std::memcpy(&saved_[static_cast<size_t>(y - y0) * savedWidth_ * 4], row + x0 * 4,
                static_cast<size_t>(savedWidth_) * 4);
    const uint8_t* src = &cursor.image[(static_cast<size_t>(y - top) * cursor.width + (x0 - left)) * 4];
    for (int32_t x = x0; x < x1; ++x, src += 4) {
      uint8_t* dst = row + x * 4;
      const uint32_t inverse = 255 - src[3];
      for (int c = 0; c < 3; ++c) {
        dst[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src[c] + (dst[c] * inverse + 127) / 255));
      }
    }
  }
}

void CursorOverlay::restore(uint8_t* bgra, int32_t stride) {
  for (int32_t y = 0; y < savedHeight_; ++y) {
    std::memcpy(bgra + static_cast<size_t>(savedY_ + y) * stride + savedX_ * 4,
                &saved_[static_cast<size_t>(y) * savedWidth_ * 4], static_cast<size_t>(savedWidth_) * 4);
  }
  savedWidth_ = savedHeight_ = 0;
}

}  // namespace orvan::internal
