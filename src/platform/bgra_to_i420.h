// Captured BGRA pixels as the I420 frames capturers hand on.
#pragma once

#include <cstdint>
#include <memory>

#include "orvan/video_frame.h"

namespace orvan::internal {

// B, G, R, A pixels to I420 planes in BT.709 video range, chroma from the
// 2x2 mean. Every RGB-to-YUV step of the system uses this matrix: encoded
// streams are tagged with it and renderers draw untagged YUV with it, so a
// captured colour comes out on the far screen as it went in.
void BgraToI420Bt709(const uint8_t* bgra, int stride, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                     int strideV, int width, int height);

// An I420 frame of the top-left `width` x `height` pixels of `bgra` (bytes B,
// G, R, A per pixel, rows `stride` bytes apart), BT.709 video range. Null
// when the size is below 1 or the conversion fails.
std::shared_ptr<IVideoFrame> BgraToI420Frame(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                             int64_t timestampNs);

// The same, scaled to `outWidth` x `outHeight` (box filter) when that
// differs from `width` x `height`.
std::shared_ptr<IVideoFrame> BgraToScaledI420Frame(const uint8_t* bgra, int32_t stride, int32_t width,
                                                   int32_t height, int32_t outWidth, int32_t outHeight,
                                                   int64_t timestampNs);

// Encoders take even sizes only: `size` rounded down to even (a size below 2
// gives 0, nothing to deliver).
int32_t EvenFrameSize(int32_t size);

}  // namespace orvan::internal
