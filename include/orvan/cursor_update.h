// The cursor state a desktop capturer reports when the cursor is sent apart
// from the captured frames.
#ifndef ORVAN_CURSOR_UPDATE_H_
#define ORVAN_CURSOR_UPDATE_H_

#include <cstdint>
#include <vector>

namespace orvan {

struct CursorUpdate {
  uint8_t kind = 0;  // 1: the shape image below is included
  uint32_t cursorId = 0;
  int32_t width = 0;  // shape size in pixels
  int32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  std::vector<uint8_t> image;  // the shape as 32-bit BGRA pixels
  int32_t x = 0;               // position
  int32_t y = 0;
  bool visible = false;
};

}  // namespace orvan

#endif  // ORVAN_CURSOR_UPDATE_H_
