// An I420 frame described by plane pointers, and its copy into a bi-planar
// 4:2:0 pixel buffer (a luma plane and an interleaved U/V plane).
#ifndef ORVAN_ORVAN_RTC_VIDEO_FRAME_H_
#define ORVAN_ORVAN_RTC_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvan {

// NV12, full range: `luma` holds height rows of lumaStride bytes, `chroma`
// (height + 1) / 2 rows of chromaStride bytes, each row U, V, U, V...
struct OrvanNV12PixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;
  std::vector<uint8_t> luma;
  std::vector<uint8_t> chroma;
};

// The planes are not owned: they must stay valid while copyPixelBuffer runs.
struct OrvanRTCVideoFrameObjc {
  std::string userId;
  int32_t width = 0;
  int32_t height = 0;
  int64_t ptsMs = 0;
  const uint8_t* yData = nullptr;
  const uint8_t* uData = nullptr;
  const uint8_t* vData = nullptr;
  int32_t yStride = 0;
  int32_t uStride = 0;
  int32_t vStride = 0;

  // A new buffer with the frame's picture; null when a plane is missing or
  // the size is not positive.
  std::unique_ptr<OrvanNV12PixelBuffer> copyPixelBuffer() const;
};

}  // namespace orvan

#endif  // ORVAN_ORVAN_RTC_VIDEO_FRAME_H_
