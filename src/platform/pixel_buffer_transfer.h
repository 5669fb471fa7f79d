// Format conversion and scaling of pixel buffers on the CPU: the stand-in for
// a GPU pixel-transfer session.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace orvan::internal {

// Converts `src` ('420v', '420f', 'y420', 'f420', 'x420', 'xf20' or 'BGRA',
// any size) into 8-bit planes of width x height, scaling with a box filter
// when the sizes differ. 10-bit samples keep their top 8 bits; BGRA uses
// BT.709 video range. kPixelBufferSuccess, or kPixelBufferErrorInvalidArgument /
// kPixelBufferErrorInvalidPixelFormat. The source is locked read-only while
// it is read.
int ConvertPixelBufferToI420(PixelBuffer& src, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                             int strideV, int width, int height);
int ConvertPixelBufferToNV12(PixelBuffer& src, uint8_t* y, int strideY, uint8_t* uv, int strideUV, int width,
                             int height);

// Copies a picture into another buffer of any size, converting and scaling.
// Destinations: '420v'/'420f' buffers. Not free-threaded (one per user).
class PixelTransferSession {
 public:
  static std::unique_ptr<PixelTransferSession> Create();
  // kPixelBufferSuccess; the destination's colour attachments are left alone.
  int transferImage(PixelBuffer& src, PixelBuffer& dst);
};

}  // namespace orvan::internal
