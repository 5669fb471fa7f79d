#include "internal/video_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace orvan {
namespace {

// Bytes 1, 2, 3 ... (wrapping), so copied rows are recognisable.
std::vector<uint8_t> Ramp(size_t size, uint8_t first = 1) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The bytes of a plane, `size` long.
std::vector<uint8_t> Plane(const uint8_t* data, size_t size) { return {data, data + size}; }

// Source rows with `stride` bytes; the expected plane keeps the last row's
// visible bytes and zeros after them.
std::vector<uint8_t> ExpectedPlane(const std::vector<uint8_t>& source, size_t stride, size_t rows, size_t visible) {
  std::vector<uint8_t> plane(source.begin(), source.begin() + stride * rows);
  std::fill(plane.begin() + (rows - 1) * stride + visible, plane.end(), 0);
  return plane;
}

TEST(VideoFrameTest, I420OddSizeKeepsEveryChromaSampleAndZeroesLastRowPadding) {
  // 5x3 with strides 8, 4, 4: Y 3 rows of 8, U and V 2 rows of 4 (3 visible).
  const auto y = Ramp(24), u = Ramp(8, 100), v = Ramp(8, 200);
  const auto frame = VideoFrameFactory::createI420Frame(5, 3, y.data(), 8, u.data(), 4, v.data(), 4, 1234, 90);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::I420);
  EXPECT_EQ(frame->width(), 5);
  EXPECT_EQ(frame->height(), 3);
  EXPECT_EQ(frame->timestampNs(), 1234);
  EXPECT_EQ(frame->rotation(), 90);
  EXPECT_EQ(frame->refCount(), 1);
  EXPECT_EQ(Plane(frame->dataY(), 24), ExpectedPlane(y, 8, 3, 5));
  EXPECT_EQ(Plane(frame->dataU(), 8), ExpectedPlane(u, 4, 2, 3));
  EXPECT_EQ(Plane(frame->dataV(), 8), ExpectedPlane(v, 4, 2, 3));
  EXPECT_EQ(frame->dataUV(), nullptr);
  EXPECT_EQ(frame->textureId(), 0u);
  EXPECT_EQ(frame->textureMatrix(), nullptr);
  EXPECT_EQ(frame->nativeBuffer(), nullptr);

  // The source needs no padding after its last row: only what is read is given.
  const std::vector<uint8_t> tightY(2 * 8 + 5, 7);
  EXPECT_NE(VideoFrameFactory::createI420Frame(5, 3, tightY.data(), 8, nullptr, 4, nullptr, 4, 0, 0), nullptr);
}

TEST(VideoFrameTest, Nv12OddWidthKeepsTheLastVSample) {
  // 3x3: chroma 2x2, an interleaved row holds U V U V = 4 bytes.
  const auto y = Ramp(12), uv = Ramp(8, 50);
  const auto frame = VideoFrameFactory::createNV12Frame(3, 3, y.data(), 4, uv.data(), 4, 0, 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::NV12);
  EXPECT_EQ(Plane(frame->dataY(), 12), ExpectedPlane(y, 4, 3, 3));
  EXPECT_EQ(Plane(frame->dataUV(), 8), uv);
  EXPECT_EQ(frame->strideUV(), 4);
  EXPECT_EQ(frame->dataU(), nullptr);
  EXPECT_EQ(frame->dataV(), nullptr);

  const auto noChroma = VideoFrameFactory::createNV12Frame(3, 3, y.data(), 4, nullptr, 0, 0, 0);
  ASSERT_NE(noChroma, nullptr);
  EXPECT_EQ(noChroma->dataUV(), nullptr);
}

TEST(VideoFrameTest, StrideSmallerThanARowIsRefused) {
  const std::vector<uint8_t> pixels(640 * 480 * 4);
  struct Case {
    const char* name;
    std::shared_ptr<IVideoFrame> frame;
  };
  const Case cases[] = {
      {"I420 Y", VideoFrameFactory::createI420Frame(640, 2, pixels.data(), 320, pixels.data(), 320, pixels.data(),
                                                   320, 0, 0)},
      {"I420 U", VideoFrameFactory::createI420Frame(5, 2, pixels.data(), 5, pixels.data(), 2, pixels.data(), 3, 0, 0)},
      {"NV12 UV", VideoFrameFactory::createNV12Frame(5, 2, pixels.data(), 5, pixels.data(), 5, 0, 0)},
      {"RGBA", VideoFrameFactory::createRGBAFrame(640, 2, pixels.data(), 2559, 0, 0, 0)},
      {"BGRA", VideoFrameFactory::createBGRAFrame(pixels.data(), 640, 2, 640, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame, nullptr) << c.name;
}

TEST(VideoFrameTest, NonPositiveSizesOrStridesGiveEmptyPlanes) {
  const std::vector<uint8_t> pixels(64, 9);
  const auto noRows = VideoFrameFactory::createI420Frame(4, 0, pixels.data(), 4, pixels.data(), 2, pixels.data(), 2, 0, 0);
  ASSERT_NE(noRows, nullptr);
  EXPECT_EQ(noRows->dataY(), nullptr);
  EXPECT_EQ(noRows->dataU(), nullptr);

  const auto noStride = VideoFrameFactory::createRGBAFrame(4, 4, pixels.data(), 0, 0, 0, 0);
  ASSERT_NE(noStride, nullptr);
  EXPECT_EQ(noStride->dataY(), nullptr);

  const auto nullData = VideoFrameFactory::createI420Frame(2, 2, nullptr, 2, nullptr, 1, nullptr, 1, 0, 0);
  ASSERT_NE(nullData, nullptr);
  EXPECT_EQ(Plane(nullData->dataY(), 4), std::vector<uint8_t>(4, 0));
}

TEST(VideoFrameTest, ShortRgbaBufferKeepsTheWholeRowsThatFit) {
  const auto pixels = Ramp(2560 * 100);
  const auto frame = VideoFrameFactory::createRGBAFrame(640, 480, pixels.data(), 2560, 5, 0, 2560 * 100);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::RGBA);
  EXPECT_EQ(frame->height(), 100);
  EXPECT_EQ(frame->strideY(), 2560);
  EXPECT_EQ(static_cast<VideoFrameImpl&>(*frame).packedPlaneBytes(), 256000u);
  EXPECT_EQ(Plane(frame->dataY(), 256000), pixels);
}

TEST(VideoFrameTest, CopiesAreIndependentAndKeepTheirType) {
  const auto y = Ramp(16), u = Ramp(4, 40), v = Ramp(4, 80);
  const auto i420 = VideoFrameFactory::createI420Frame(4, 4, y.data(), 4, u.data(), 2, v.data(), 2, 77, 180);
  ASSERT_NE(i420, nullptr);
  const auto i420Copy = i420->toI420();
  ASSERT_NE(i420Copy, nullptr);
  EXPECT_NE(i420Copy->dataY(), i420->dataY());
  EXPECT_EQ(Plane(i420Copy->dataY(), 16), y);
  EXPECT_EQ(Plane(i420Copy->dataU(), 4), u);
  EXPECT_EQ(Plane(i420Copy->dataV(), 4), v);
  EXPECT_EQ(i420Copy->timestampNs(), 77);
  EXPECT_EQ(i420Copy->rotation(), 180);
  EXPECT_EQ(i420->toRGBA(), nullptr);

  const auto bgraPixels = Ramp(2 * 2 * 4);
  const auto bgra = VideoFrameFactory::createBGRAFrame(bgraPixels.data(), 2, 2, 8, 9, 0, 0);
  ASSERT_NE(bgra, nullptr);
  const auto bgraCopy = bgra->toRGBA();
  ASSERT_NE(bgraCopy, nullptr);
  EXPECT_EQ(bgraCopy->type(), VideoFrameType::BGRA);
  EXPECT_NE(bgraCopy->dataY(), bgra->dataY());
  EXPECT_EQ(Plane(bgraCopy->dataY(), 16), bgraPixels);
  EXPECT_EQ(bgra->toI420(), nullptr);

  const auto nv12 = VideoFrameFactory::createNV12Frame(2, 2, y.data(), 2, u.data(), 2, 0, 0);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->toI420(), nullptr);
  EXPECT_EQ(nv12->toRGBA(), nullptr);
}

TEST(VideoFrameTest, TextureFramesAreNotSupported) {
  const float matrix[16] = {};
  EXPECT_EQ(VideoFrameFactory::createTextureFrame(64, 64, 3, VideoFrameType::RGBA, matrix, nullptr, 0, 0), nullptr);
}

TEST(VideoFrameTest, IntrusiveCountDestroysTheFrameAtZero) {
  // ASan or valgrind would flag a leak or a double free here.
  auto* frame = new VideoFrameImpl(VideoFrameType::I420, 2, 2, 0, 0);
  frame->retain();
  EXPECT_EQ(frame->refCount(), 2);
  frame->release();
  EXPECT_EQ(frame->refCount(), 1);
  frame->release();

  const auto shared = VideoFrameFactory::createRGBAFrame(1, 1, nullptr, 4, 0, 0, 0);
  shared->retain();
  EXPECT_EQ(shared->refCount(), 2);
  shared->release();
  EXPECT_EQ(shared->refCount(), 1);
}

}  // namespace
}  // namespace orvan
