#include "platform/bgra_to_i420.h"

#include <algorithm>
#include <cstddef>

#include "internal/video_frame.h"
#include "libyuv/scale.h"

namespace orvan::internal {
namespace {

// BT.709 video-range coefficients in 1/65536 (libyuv's ARGBToI420 is BT.601).
constexpr double kKr709 = 0.2126;
constexpr double kKb709 = 0.0722;
constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0;
constexpr int Fixed(double v) { return static_cast<int>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr int kYR = Fixed(kKr709 * kLumaScale);
constexpr int kYG = Fixed((1 - kKr709 - kKb709) * kLumaScale);
constexpr int kYB = Fixed(kKb709 * kLumaScale);
constexpr int kUR = Fixed(-kKr709 / (2 * (1 - kKb709)) * kChromaScale);
constexpr int kUG = Fixed(-(1 - kKr709 - kKb709) / (2 * (1 - kKb709)) * kChromaScale);
constexpr int kUB = Fixed(0.5 * kChromaScale);
constexpr int kVR = Fixed(0.5 * kChromaScale);
constexpr int kVG = Fixed(-(1 - kKr709 - kKb709) / (2 * (1 - kKr709)) * kChromaScale);
constexpr int kVB = Fixed(-kKb709 / (2 * (1 - kKr709)) * kChromaScale);
constexpr int kRound = 1 << 15;

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void BgraToI420Bt709(const uint8_t* src, int srcStride, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                     int strideV, int width, int height) {
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = src + static_cast<ptrdiff_t>(row) * srcStride;
    uint8_t* out = y + static_cast<ptrdiff_t>(row) * strideY;
    for (int col = 0; col < width; ++col, in += 4)
      out[col] = Clamp8(16 + ((kYR * in[2] + kYG * in[1] + kYB * in[0] + kRound) >> 16));
  }
  // Sums of four samples: a shift of 18 divides by 4 * 65536. An odd last
  // row or column counts twice.
  const auto chroma = [](int b, int g, int r, uint8_t* outU, uint8_t* outV) {
    *outU = Clamp8(128 + ((kUR * r + kUG * g + kUB * b + (1 << 17)) >> 18));
    *outV = Clamp8(128 + ((kVR * r + kVG * g + kVB * b + (1 << 17)) >> 18));
  };
  const int pairs = width / 2;
  for (int row = 0; row < (height + 1) / 2; ++row) {
    const uint8_t* top = src + static_cast<ptrdiff_t>(2 * row) * srcStride;
    const uint8_t* bottom = 2 * row + 1 < height ? top + srcStride : top;
    uint8_t* outU = u + static_cast<ptrdiff_t>(row) * strideU;
    uint8_t* outV = v + static_cast<ptrdiff_t>(row) * strideV;
    for (int col = 0; col < pairs; ++col) {
      const uint8_t* a = top + 8 * col;
      const uint8_t* b = bottom + 8 * col;
      chroma(a[0] + a[4] + b[0] + b[4], a[1] + a[5] + b[1] + b[5], a[2] + a[6] + b[2] + b[6], outU + col,
             outV + col);
    }
    if (width % 2 != 0) {
      const uint8_t* a = top + 8 * pairs;
      const uint8_t* b = bottom + 8 * pairs;
      chroma(2 * (a[0] + b[0]), 2 * (a[1] + b[1]), 2 * (a[2] + b[2]), outU + pairs, outV + pairs);
    }
  }
}

std::shared_ptr<IVideoFrame> BgraToI420Frame(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                             int64_t timestampNs) {
  if (bgra == nullptr || width < 1 || height < 1) return nullptr;
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, width, height, timestampNs, 0);
  const int32_t chromaWidth = (width + 1) / 2;
  // Allocate the planes, then fill them in place.
  if (!frame->setDataY(nullptr, width) || !frame->setDataU(nullptr, chromaWidth) ||
      !frame->setDataV(nullptr, chromaWidth)) {
    return nullptr;
  }
  // The planes are ours until the frame is handed on.
  BgraToI420Bt709(bgra, stride, const_cast<uint8_t*>(frame->dataY()), width, const_cast<uint8_t*>(frame->dataU()),
                  chromaWidth, const_cast<uint8_t*>(frame->dataV()), chromaWidth, width, height);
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
