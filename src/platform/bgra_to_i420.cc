// The row loops read each pixel as one little-endian word (B in the low byte)
// and work on 32-bit lanes (vector_clones.h).
#include "platform/bgra_to_i420.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "libyuv/scale.h"
#include "platform/i420_buffer_video_frame.h"
#include "platform/vector_clones.h"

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

// Pictures a capture keeps for reuse: the frame being encoded, the one
// queued for the encoder, the still-screen refresh's last frame and the one
// being converted.
constexpr size_t kPooledPictures = 5;

// Luma stays within 16..235 for any input, so its row needs no clamp.
static_assert(16 + (((kYR + kYG + kYB) * 255 + kRound) >> 16) <= 235);

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

uint32_t Word(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// The row loops read each pixel as one little-endian word (B in the low byte)
// and work on 32-bit lanes, a shape the compiler turns into vector code; the
// AVX2 and SSE4.1 builds are picked at load time on CPUs that have them.
// Sanitizer builds keep the plain build: the load-time pick runs before the
// sanitizer's runtime is up and crashes in its instrumentation.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORVAN_VECTOR_CLONES
#else
#define ORVAN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "arch=x86-64-v2", "default")))
#endif

ORVAN_VECTOR_CLONES void LumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = Word(src + 4 * x);
    const int b = static_cast<int>(p & 0xff);
    const int g = static_cast<int>((p >> 8) & 0xff);
    const int r = static_cast<int>((p >> 16) & 0xff);
    y[x] = static_cast<uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + kRound) >> 16));
  }
}

// Sums of four samples: a shift of 18 divides by 4 * 65536.
uint8_t ChromaU(int b, int g, int r) { return Clamp8(128 + ((kUR * r + kUG * g + kUB * b + (1 << 17)) >> 18)); }
uint8_t ChromaV(int b, int g, int r) { return Clamp8(128 + ((kVR * r + kVG * g + kVB * b + (1 << 17)) >> 18)); }

// `pairs` chroma samples from two rows of pixels. B and R of four pixels are
// summed side by side in one word (16 bits each), G and A in another.
ORVAN_VECTOR_CLONES void ChromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                   uint8_t* __restrict u, uint8_t* __restrict v, int pairs) {
  constexpr uint32_t kLanes = 0x00ff00ff;
  for (int c = 0; c < pairs; ++c) {
    const uint32_t a0 = Word(top + 8 * c);
    const uint32_t a1 = Word(top + 8 * c + 4);
    const uint32_t b0 = Word(bottom + 8 * c);
    const uint32_t b1 = Word(bottom + 8 * c + 4);
    const uint32_t br = (a0 & kLanes) + (a1 & kLanes) + (b0 & kLanes) + (b1 & kLanes);
    const uint32_t ga = ((a0 >> 8) & kLanes) + ((a1 >> 8) & kLanes) + ((b0 >> 8) & kLanes) + ((b1 >> 8) & kLanes);
    const int b = static_cast<int>(br & 0xffff);
    const int r = static_cast<int>(br >> 16);
    const int g = static_cast<int>(ga & 0xffff);
    u[c] = ChromaU(b, g, r);
    v[c] = ChromaV(b, g, r);
  }
}

#undef ORVAN_VECTOR_CLONES

}  // namespace

void BgraToI420Bt709(const uint8_t* src, int srcStride, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                     int strideV, int width, int height) {
  for (int row = 0; row < height; ++row) {
    LumaRow(src + static_cast<ptrdiff_t>(row) * srcStride, y + static_cast<ptrdiff_t>(row) * strideY, width);
  }
  // An odd last row or column counts twice.
  const int pairs = width / 2;
  for (int row = 0; row < (height + 1) / 2; ++row) {
    const uint8_t* top = src + static_cast<ptrdiff_t>(2 * row) * srcStride;
    const uint8_t* bottom = 2 * row + 1 < height ? top + srcStride : top;
    uint8_t* outU = u + static_cast<ptrdiff_t>(row) * strideU;
    uint8_t* outV = v + static_cast<ptrdiff_t>(row) * strideV;
    ChromaRow(top, bottom, outU, outV, pairs);
    if (width % 2 != 0) {
      const uint8_t* a = top + 8 * pairs;
      const uint8_t* b = bottom + 8 * pairs;
      const int sumB = 2 * (a[0] + b[0]);
      const int sumG = 2 * (a[1] + b[1]);
      const int sumR = 2 * (a[2] + b[2]);
      outU[pairs] = ChromaU(sumB, sumG, sumR);
      outV[pairs] = ChromaV(sumB, sumG, sumR);
    }
  }
}

namespace {

// A picture from `pool` when it has one free, else a new one.
rtc::scoped_refptr<webrtc::I420Buffer> NewPicture(webrtc::VideoFrameBufferPool* pool, int32_t width,
                                                  int32_t height) {
  if (pool != nullptr) {
    if (rtc::scoped_refptr<webrtc::I420Buffer> reused = pool->CreateI420Buffer(width, height)) return reused;
  }
  return webrtc::I420Buffer::Create(width, height);
}

}  // namespace

I420PicturePool::I420PicturePool()
    : delivered_(std::make_unique<webrtc::VideoFrameBufferPool>(false, kPooledPictures)),
      unscaled_(std::make_unique<webrtc::VideoFrameBufferPool>(false, 1)) {}

I420PicturePool::~I420PicturePool() = default;

std::shared_ptr<IVideoFrame> BgraToI420Frame(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                             int64_t timestampNs, I420PicturePool* pool) {
  if (bgra == nullptr || width < 1 || height < 1) return nullptr;
  // Planes in a libwebrtc buffer, left unfilled until converted into: the
  // track source sends the buffer on as it is, with no copy.
  const rtc::scoped_refptr<webrtc::I420Buffer> buffer =
      NewPicture(pool != nullptr ? &pool->delivered() : nullptr, width, height);
  if (!buffer) return nullptr;
  BgraToI420Bt709(bgra, stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                  buffer->MutableDataV(), buffer->StrideV(), width, height);
  return std::make_shared<I420BufferVideoFrame>(buffer, timestampNs, 0);
}

std::shared_ptr<IVideoFrame> BgraToScaledI420Frame(const uint8_t* bgra, int32_t stride, int32_t width,
                                                   int32_t height, int32_t outWidth, int32_t outHeight,
                                                   int64_t timestampNs, I420PicturePool* pool) {
  if (outWidth == width && outHeight == height) return BgraToI420Frame(bgra, stride, width, height, timestampNs, pool);
  if (bgra == nullptr || width < 1 || height < 1 || outWidth < 1 || outHeight < 1) return nullptr;
  const rtc::scoped_refptr<webrtc::I420Buffer> full =
      NewPicture(pool != nullptr ? &pool->unscaled() : nullptr, width, height);
  if (!full) return nullptr;
  BgraToI420Bt709(bgra, stride, full->MutableDataY(), full->StrideY(), full->MutableDataU(), full->StrideU(),
                  full->MutableDataV(), full->StrideV(), width, height);
  const rtc::scoped_refptr<webrtc::I420Buffer> scaled =
      NewPicture(pool != nullptr ? &pool->delivered() : nullptr, outWidth, outHeight);
  if (!scaled) return nullptr;
  const int result = libyuv::I420Scale(full->DataY(), full->StrideY(), full->DataU(), full->StrideU(), full->DataV(),
                                       full->StrideV(), width, height, scaled->MutableDataY(), scaled->StrideY(),
                                       scaled->MutableDataU(), scaled->StrideU(), scaled->MutableDataV(),
                                       scaled->StrideV(), outWidth, outHeight, libyuv::kFilterBox);
  return result == 0 ? std::make_shared<I420BufferVideoFrame>(scaled, timestampNs, 0) : nullptr;
}

int32_t EvenFrameSize(int32_t size) {
  return size < 2 ? 0 : size & ~1;
}

}  // namespace orvan::internal
