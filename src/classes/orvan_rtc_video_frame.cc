#include "orvan/orvan_rtc_video_frame.h"

#include <algorithm>
#include <cstring>

namespace orvan {
namespace {

// Rows of the buffer start at multiples of this many bytes.
constexpr int32_t kRowAlignment = 16;

int32_t AlignedRow(int32_t bytes) { return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

}  // namespace

std::unique_ptr<OrvanNV12PixelBuffer> OrvanRTCVideoFrameObjc::copyPixelBuffer() const {
  if (yData == nullptr || uData == nullptr || vData == nullptr || width <= 0 || height <= 0) return nullptr;
  const int32_t chromaWidth = std::max((width + 1) / 2, 1);
  const int32_t chromaHeight = (height + 1) / 2;

  auto buffer = std::make_unique<OrvanNV12PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->lumaStride = AlignedRow(width);
  buffer->chromaStride = AlignedRow(chromaWidth * 2);
  buffer->luma.assign(static_cast<size_t>(buffer->lumaStride) * height, 0);
  buffer->chroma.assign(static_cast<size_t>(buffer->chromaStride) * chromaHeight, 0);

  for (int32_t row = 0; row < height; ++row) {
    std::memcpy(buffer->luma.data() + static_cast<size_t>(row) * buffer->lumaStride,
                yData + static_cast<ptrdiff_t>(row) * yStride, static_cast<size_t>(width));
  }
  for (int32_t row = 0; row < chromaHeight; ++row) {
    uint8_t* out = buffer->chroma.data() + static_cast<size_t>(row) * buffer->chromaStride;
    const uint8_t* u = uData + static_cast<ptrdiff_t>(row) * uStride;
    const uint8_t* v = vData + static_cast<ptrdiff_t>(row) * vStride;
    for (int32_t i = 0; i < chromaWidth; ++i) {
      out[2 * i] = u[i];
      out[2 * i + 1] = v[i];
    }
  }
  return buffer;
}

}  // namespace orvan
