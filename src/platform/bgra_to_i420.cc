#include "platform/bgra_to_i420.h"

#include "internal/video_frame.h"
#include "libyuv/convert.h"

namespace orvan::internal {

std::shared_ptr<IVideoFrame> BgraToI420Frame(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                             int64_t timestampNs) {
  if (bgra == nullptr || width < 1 || height < 1) return nullptr;
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, width, height, timestampNs, 0);
  const int32_t chromaWidth = (width + 1) / 2;
  // Allocate the planes, then let libyuv write into them in place.
  if (!frame->setDataY(nullptr, width) || !frame->setDataU(nullptr, chromaWidth) ||
      !frame->setDataV(nullptr, chromaWidth)) {
    return nullptr;
  }
  // The planes are ours until the frame is handed on. libyuv's "ARGB" is the byte order B, G, R, A in memory.
  const int result = libyuv::ARGBToI420(bgra, stride, const_cast<uint8_t*>(frame->dataY()), width,
                                        const_cast<uint8_t*>(frame->dataU()), chromaWidth,
                                        const_cast<uint8_t*>(frame->dataV()), chromaWidth, width, height);
  if (result != 0) return nullptr;
  return frame;
}

int32_t EvenFrameSize(int32_t size) {
  return size < 2 ? 0 : size & ~1;
}

}  // namespace orvan::internal
