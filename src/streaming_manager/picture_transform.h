// The turn and mirrors applied to the pushed picture before it is previewed
// and encoded: what viewers see, not only the local preview.
#pragma once

#include <memory>

#include "orvan/video_frame.h"

namespace orvan::internal {

struct PictureTransform {
  int rotation = 0;  // clockwise degrees: 0, 90, 180 or 270
  bool mirrorHorizontal = false;  // left and right swapped, after the turn
  bool mirrorVertical = false;    // top and bottom swapped, after the turn

  bool identity() const { return rotation == 0 && !mirrorHorizontal && !mirrorVertical; }
};

// `degrees` as 0..359 (negative values counted back from 360).
int NormalizedDegrees(int degrees);

// `frame` turned, then mirrored, as an I420 frame with the same time stamp;
// `frame` itself for the identity; null when its pixels cannot be read.
// A rotation that is not a multiple of 90 counts as none.
std::shared_ptr<IVideoFrame> TransformPicture(const std::shared_ptr<IVideoFrame>& frame,
                                              const PictureTransform& transform);

}  // namespace orvan::internal
