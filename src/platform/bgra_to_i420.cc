#include "platform/bgra_to_i420.h"

#include "internal/video_frame.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"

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

std::shared_ptr<IVideoFrame> BgraToScaledI420Frame(const uint8_t* bgra, int32_t stride, int32_t width,
                                                   int32_t height, int32_t outWidth, int32_t outHeight,
                                                   int64_t timestampNs) {
  auto full = BgraToI420Frame(bgra, stride, width, height, timestampNs);
  if (!full || (outWidth == width && outHeight == height)) return full;
  if (outWidth < 1 || outHeight < 1) return nullptr;
  auto scaled = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, outWidth, outHeight, timestampNs, 0);
  const int32_t chromaWidth = (outWidth + 1) / 2;
  if (!scaled->setDataY(nullptr, outWidth) || !scaled->setDataU(nullptr, chromaWidth) ||
      !scaled->setDataV(nullptr, chromaWidth)) {
    return nullptr;
  }
  const int result = libyuv::I420Scale(full->dataY(), full->strideY(), full->dataU(), full->strideU(), full->dataV(),
                                       full->strideV(), width, height, const_cast<uint8_t*>(scaled->dataY()),
                                       outWidth, const_cast<uint8_t*>(scaled->dataU()), chromaWidth,
                                       const_cast<uint8_t*>(scaled->dataV()), chromaWidth, outWidth, outHeight,
                                       libyuv::kFilterBox);
  return result == 0 ? scaled : nullptr;
}

int32_t EvenFrameSize(int32_t size) {
  return size < 2 ? 0 : size & ~1;
}

}  // namespace orvan::internal
