// The arithmetic of drawing a video frame: YUV to RGB conversion constants and
// the textured quad that places, scales, rotates and mirrors the picture.
#pragma once

#include <array>

#include "orvan/video_renderer.h"
#include "platform/pixel_buffer.h"

namespace orvan::internal {

// rgb = clamp(matrix * (yuv - offset)) with samples normalised to [0, 1].
// `columns` holds the 3 x 3 matrix column by column.
struct YuvToRgb {
  std::array<std::array<float, 3>, 3> columns{};
  std::array<float, 3> offset{};
};

// BT.601, BT.2020, or BT.709 for anything else (kUnspecified included); video
// range (16-235 luma, 16-240 chroma) unless `fullRange`. 10-bit samples held
// in the high bits of 16 need no other constants.
YuvToRgb YuvToRgbFor(YCbCrMatrix matrix, bool fullRange);

// (rotation) modulo 360 made non-negative.
int NormalizedRotation(int degrees);

// Four (x, y, u, v) vertices of a triangle strip in clip space, in the order
// (-sx, -sy), (sx, -sy), (-sx, sy), (sx, sy); texture v grows downwards in the
// picture (row 0 at v = 0).
using QuadVertices = std::array<float, 16>;

// The quad for a picture of `width` x `height` turned clockwise by `rotation`
// (a multiple of 90 after NormalizedRotation; others count as 0), mirrored
// horizontally when `mirror`, fitted into or filling a view of `viewWidth` x
// `viewHeight`. Non-positive sizes give the full-view quad.
QuadVertices QuadFor(int width, int height, int rotation, bool mirror, VideoScaleMode mode, int viewWidth,
                     int viewHeight);

}  // namespace orvan::internal
