// Pixel buffers and pools, pixel-buffer frames, and the native libwebrtc
// buffers (Wrap/Extract), checked on real pixel values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/video/i420_buffer.h"
#include "internal/video_frame.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "platform/pixel_buffer_transfer.h"
#include "platform/pixel_buffer_video_frame.h"
#include "support/log_capture.h"

namespace orvan::internal {
namespace {

PixelBufferRef MakeBuffer(int width, int height, uint32_t format) {
  PixelBufferRef buffer;
  EXPECT_EQ(PixelBuffer::Create(width, height, format, buffer), kPixelBufferSuccess);
  return buffer;
}

void FillBGRA(PixelBuffer& buffer, uint8_t b, uint8_t g, uint8_t r) {
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.baseAddress() + y * buffer.bytesPerRow();
    for (int x = 0; x < buffer.width(); ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
}

// Luma rises along x; chroma pairs carry their column (U) and row (V).
void FillNV12(PixelBuffer& buffer) {
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.baseAddressOfPlane(0) + y * buffer.bytesPerRowOfPlane(0);
    for (int x = 0; x < buffer.width(); ++x) row[x] = static_cast<uint8_t>(x + y);
  }
  for (int y = 0; y < buffer.heightOfPlane(1); ++y) {
    uint8_t* row = buffer.baseAddressOfPlane(1) + y * buffer.bytesPerRowOfPlane(1);
    for (int x = 0; x < buffer.widthOfPlane(1); ++x) {
      row[2 * x] = static_cast<uint8_t>(x);
      row[2 * x + 1] = static_cast<uint8_t>(y);
    }
  }
}

TEST(PixelBufferTest, LayoutFollowsTheFormat) {
  struct Case {
    uint32_t format;
    int planes;
    size_t rowBytes0;
    size_t rowBytes1;
    bool fullRange;
  };
  const int w = 101;
  const int h = 51;
  for (const Case& c : {Case{kPixelFormat420v, 2, 101, 102, false}, Case{kPixelFormat420f, 2, 101, 102, true},
                        Case{kPixelFormatY420, 3, 101, 51, false}, Case{kPixelFormatF420, 3, 101, 51, true},
                        Case{kPixelFormatX420, 2, 202, 204, false}, Case{kPixelFormatXF20, 2, 202, 204, true},
                        Case{kPixelFormatBGRA, 1, 404, 0, true}}) {
    SCOPED_TRACE(PixelFormatName(c.format));
    PixelBufferRef buffer = MakeBuffer(w, h, c.format);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->planeCount(), c.planes);
    EXPECT_EQ(buffer->isFullRange(), c.fullRange);
    EXPECT_GE(buffer->bytesPerRowOfPlane(0), c.rowBytes0);
    EXPECT_EQ(buffer->bytesPerRowOfPlane(0) % kPixelBufferAlignment, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->baseAddressOfPlane(0)) % kPixelBufferAlignment, 0u);
    // Each chroma plane lies after the whole plane before it in the same block.
    for (int plane = 1; plane < c.planes; ++plane) {
      SCOPED_TRACE(plane);
      EXPECT_GE(buffer->bytesPerRowOfPlane(plane), c.rowBytes1);
      EXPECT_EQ(buffer->bytesPerRowOfPlane(plane) % kPixelBufferAlignment, 0u);
      EXPECT_EQ(buffer->widthOfPlane(plane), 51);
      EXPECT_EQ(buffer->heightOfPlane(plane), 26);
      EXPECT_GE(buffer->baseAddressOfPlane(plane), buffer->baseAddressOfPlane(plane - 1) +
                                                       buffer->bytesPerRowOfPlane(plane - 1) *
                                                           static_cast<size_t>(buffer->heightOfPlane(plane - 1)));
    }
    EXPECT_EQ(buffer->baseAddressOfPlane(c.planes), nullptr);
    EXPECT_EQ(buffer->RetainCount(), 1);
  }
  PixelBufferRef refused;
  EXPECT_EQ(PixelBuffer::Create(0, 10, kPixelFormat420v, refused), kPixelBufferErrorInvalidSize);
  EXPECT_EQ(PixelBuffer::Create(10, 10, FourCC('2', 'v', 'u', 'y'), refused), kPixelBufferErrorInvalidPixelFormat);
  EXPECT_FALSE(refused);
}

TEST(PixelBufferTest, PoolReusesReleasedMemoryAndMayDieBeforeItsBuffers) {
  auto pool = PixelBufferPool::Create(64, 32, kPixelFormat420v);
  ASSERT_NE(pool, nullptr);
  PixelBufferRef first;
  ASSERT_EQ(pool->createPixelBuffer(first), kPixelBufferSuccess);
  uint8_t* memory = first->baseAddressOfPlane(0);
  EXPECT_TRUE(first->fromPool());
  first.reset();
  EXPECT_EQ(pool->recycledCount(), 1u);
  PixelBufferRef second;
  ASSERT_EQ(pool->createPixelBuffer(second), kPixelBufferSuccess);
  EXPECT_EQ(second->baseAddressOfPlane(0), memory);
  EXPECT_EQ(pool->allocatedCount(), 1u);

  pool.reset();
  second->baseAddressOfPlane(1)[0] = 7;  // still the buffer's own memory
  second.reset();
}

TEST(PixelBufferTest, WrappedPlanesAreReleasedOnceAndShortStridesRefused) {
  std::vector<uint8_t> y(16 * 8, 1);
  std::vector<uint8_t> uv(16 * 4, 2);
  const uint8_t* planes[2] = {y.data(), uv.data()};
  int released = 0;
  {
    const int32_t strides[2] = {16, 16};
    PixelBufferRef buffer;
    ASSERT_EQ(PixelBuffer::CreateWithPlanes(16, 8, kPixelFormat420v, planes, strides, [&] { ++released; }, buffer),
              kPixelBufferSuccess);
    EXPECT_EQ(buffer->baseAddressOfPlane(1), uv.data());
    EXPECT_FALSE(buffer->ioSurfaceBacked());
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  const int32_t shortStrides[2] = {15, 16};
  PixelBufferRef refused;
  EXPECT_EQ(PixelBuffer::CreateWithPlanes(16, 8, kPixelFormat420v, planes, shortStrides, [&] { ++released; }, refused),
            kPixelBufferErrorInvalidArgument);
  EXPECT_EQ(released, 2);
}

TEST(PixelBufferTest, UnlockWithoutLockIsRefused) {
  PixelBufferRef buffer = MakeBuffer(8, 8, kPixelFormatBGRA);
  EXPECT_EQ(buffer->UnlockBaseAddress(kPixelBufferLockReadOnly), kPixelBufferErrorInvalidArgument);
  EXPECT_EQ(buffer->LockBaseAddress(kPixelBufferLockReadOnly), kPixelBufferSuccess);
  EXPECT_EQ(buffer->lockCount(), 1);
  EXPECT_EQ(buffer->UnlockBaseAddress(kPixelBufferLockReadOnly), kPixelBufferSuccess);
  EXPECT_EQ(buffer->lockCount(), 0);
}

TEST(PixelBufferFrameTest, BothNV12RangesBecomeNV12FramesOverPlaneOne) {
  for (uint32_t format : {kPixelFormat420v, kPixelFormat420f}) {
    PixelBufferRef buffer = MakeBuffer(64, 32, format);
    auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 42, 90);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->type(), VideoFrameType::NV12);
    EXPECT_EQ(frame->timestampNs(), 42);
    EXPECT_EQ(frame->rotation(), 90);
    EXPECT_EQ(frame->dataUV(), buffer->baseAddressOfPlane(1));
    EXPECT_EQ(frame->strideUV(), static_cast<int32_t>(buffer->bytesPerRowOfPlane(1)));
    EXPECT_EQ(frame->nativeBuffer(), buffer.get());
    EXPECT_EQ(frame->dataU(), nullptr);
  }
}

// Luma rises along x and y; Cb carries its column, Cr its row plus 100.
void FillI420(PixelBuffer& buffer) {
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.baseAddressOfPlane(0) + y * buffer.bytesPerRowOfPlane(0);
    for (int x = 0; x < buffer.width(); ++x) row[x] = static_cast<uint8_t>(x + y);
  }
  for (int y = 0; y < buffer.heightOfPlane(1); ++y) {
    uint8_t* cb = buffer.baseAddressOfPlane(1) + y * buffer.bytesPerRowOfPlane(1);
    uint8_t* cr = buffer.baseAddressOfPlane(2) + y * buffer.bytesPerRowOfPlane(2);
    for (int x = 0; x < buffer.widthOfPlane(1); ++x) {
      cb[x] = static_cast<uint8_t>(x);
      cr[x] = static_cast<uint8_t>(y + 100);
    }
  }
}

TEST(PixelBufferFrameTest, BothTriPlanarRangesBecomeI420FramesOverTheirOwnPlanes) {
  for (uint32_t format : {kPixelFormatY420, kPixelFormatF420}) {
    SCOPED_TRACE(PixelFormatName(format));
    PixelBufferRef buffer = MakeBuffer(33, 17, format);
    FillI420(*buffer);
    auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 42, 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->type(), VideoFrameType::I420);
    EXPECT_EQ(frame->dataY(), buffer->baseAddressOfPlane(0));
    EXPECT_EQ(frame->dataU(), buffer->baseAddressOfPlane(1));
    EXPECT_EQ(frame->dataV(), buffer->baseAddressOfPlane(2));
    EXPECT_EQ(frame->strideV(), static_cast<int32_t>(buffer->bytesPerRowOfPlane(2)));
    EXPECT_EQ(frame->dataUV(), nullptr);
    EXPECT_EQ(frame->strideUV(), 0);
    auto copy = frame->toI420();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->dataY(), frame->dataY());
    EXPECT_EQ(copy->dataY()[16 * copy->strideY() + 32], 48);
    EXPECT_EQ(copy->dataU()[8 * copy->strideU() + 16], 16);
    EXPECT_EQ(copy->dataV()[8 * copy->strideV() + 16], 108);
    EXPECT_NE(frame->toRGBA(), nullptr);
  }
}

TEST(PixelBufferFrameTest, OtherFormatsAreRefusedWithTheCodeInDecimal) {
  test::LogCapture log;
  PixelBufferRef buffer = MakeBuffer(16, 16, kPixelFormatX420);
  EXPECT_EQ(CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0), nullptr);
  EXPECT_EQ(CreateCVPixelBufferVideoFrame(nullptr, 0, 0), nullptr);
  EXPECT_TRUE(log.contains("CVPixelBufferVideoFrame: unsupported pixel format " + std::to_string(kPixelFormatX420) +
                           ", caller should fall back to a CPU frame"));
}

TEST(PixelBufferFrameTest, LocksOnceOnFirstPlaneAccessAndUnlocksAtDestruction) {
  PixelBufferRef buffer = MakeBuffer(16, 16, kPixelFormatBGRA);
  {
    auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
    EXPECT_EQ(frame->dataUV(), nullptr);  // no chroma plane: no lock
    EXPECT_EQ(frame->strideUV(), 0);
    EXPECT_EQ(buffer->lockCount(), 0);
    EXPECT_EQ(frame->dataY(), buffer->baseAddress());
    frame->strideY();
    frame->toI420();
    EXPECT_EQ(buffer->lockCount(), 1);
  }
  EXPECT_EQ(buffer->lockCount(), 0);
  {
    auto untouched = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
  }
  EXPECT_EQ(buffer->lockCount(), 0);
  EXPECT_EQ(buffer->UnlockBaseAddress(0), kPixelBufferErrorInvalidArgument);  // nothing left locked
}

TEST(PixelBufferFrameTest, RetainedFrameOutlivesItsSharedPointers) {
  PixelBufferRef buffer = MakeBuffer(16, 16, kPixelFormat420v);
  auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
  IVideoFrame* raw = frame.get();
  raw->retain();
  EXPECT_EQ(raw->refCount(), 2);
  frame.reset();
  EXPECT_EQ(raw->refCount(), 1);
  EXPECT_EQ(buffer->RetainCount(), 2);  // the frame still holds the buffer
  raw->release();
  EXPECT_EQ(buffer->RetainCount(), 1);
}

TEST(PixelBufferFrameTest, BgraConvertsToI420AndToRgbaByteOrder) {
  struct Colour {
    uint8_t b, g, r;
    int y, u, v;  // BT.709 video range, the matrix untagged I420 is drawn and encoded with
  };
  for (const Colour& c : {Colour{255, 255, 255, 235, 128, 128}, Colour{0, 0, 0, 16, 128, 128},
                          Colour{0, 0, 255, 63, 102, 240}, Colour{0, 255, 0, 173, 42, 26},
                          Colour{255, 0, 0, 32, 240, 118}}) {
    PixelBufferRef buffer = MakeBuffer(6, 4, kPixelFormatBGRA);
    FillBGRA(*buffer, c.b, c.g, c.r);
    auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 7, 0);
    auto i420 = frame->toI420();
    ASSERT_NE(i420, nullptr);
    EXPECT_EQ(i420->type(), VideoFrameType::I420);
    EXPECT_EQ(i420->timestampNs(), 7);
    EXPECT_NEAR(i420->dataY()[5], c.y, 2);
    EXPECT_NEAR(i420->dataU()[2], c.u, 2);
    EXPECT_NEAR(i420->dataV()[2], c.v, 2);
    auto rgba = frame->toRGBA();
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba->type(), VideoFrameType::RGBA);
    const uint8_t* p = rgba->dataY() + rgba->strideY() * 3 + 4 * 5;
    EXPECT_EQ(p[0], c.r);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.b);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(PixelBufferFrameTest, NV12ToI420KeepsSamplesAtAnOddSize) {
  PixelBufferRef buffer = MakeBuffer(1279, 719, kPixelFormat420v);
  FillNV12(*buffer);
  auto i420 = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0)->toI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->strideU(), 640);
  EXPECT_EQ(i420->strideV(), 640);
  EXPECT_EQ(i420->dataY()[718 * i420->strideY() + 1278], static_cast<uint8_t>(1278 + 718));
  // The last chroma sample (column 639, row 359) is present and in place.
  EXPECT_EQ(i420->dataU()[359 * 640 + 639], static_cast<uint8_t>(639));
  EXPECT_EQ(i420->dataV()[359 * 640 + 639], static_cast<uint8_t>(359));
}

TEST(PixelBufferFrameTest, NV12ToRgbaGivesGreyForNeutralChroma) {
  PixelBufferRef buffer = MakeBuffer(8, 8, kPixelFormat420v);
  std::memset(buffer->baseAddressOfPlane(0), 126, buffer->bytesPerRowOfPlane(0) * 8);
  std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * 4);
  auto rgba = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0)->toRGBA();
  ASSERT_NE(rgba, nullptr);
  const uint8_t* p = rgba->dataY();
  EXPECT_NEAR(p[0], 128, 3);  // (126 - 16) * 255 / 219
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_EQ(p[3], 255);
}

TEST(NativeFrameBufferTest, WrapTakesTheBufferSizeUnlessAnOutputSizeIsGiven) {
  PixelBufferRef buffer = MakeBuffer(1920, 1080, kPixelFormat420v);
  auto own = orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 0, 720);
  EXPECT_EQ(own->width(), 1920);
  EXPECT_EQ(own->height(), 1080);
  EXPECT_EQ(own->type(), webrtc::VideoFrameBuffer::Type::kNative);
  EXPECT_EQ(buffer->RetainCount(), 2);
  auto scaled = orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 1280, 720);
  EXPECT_EQ(scaled->width(), 1280);
  EXPECT_EQ(scaled->height(), 720);
  EXPECT_EQ(orvan::WrapCVPixelBufferAsWebRTCBuffer(nullptr, 10, 10), nullptr);
  EXPECT_EQ(orvan::ExtractCVPixelBufferFromWebRTC(scaled), buffer.get());
  own = nullptr;
  scaled = nullptr;
  EXPECT_EQ(buffer->RetainCount(), 1);
}

TEST(NativeFrameBufferTest, ToI420ConvertsAtTheReportedSize) {
  // A 1920x1080 picture, left half dark and right half bright, reported as
  // 1280x720: the I420 copy has the reported size and the same halves.
  PixelBufferRef buffer = MakeBuffer(1920, 1080, kPixelFormat420v);
  for (int y = 0; y < 1080; ++y) {
    uint8_t* row = buffer->baseAddressOfPlane(0) + y * buffer->bytesPerRowOfPlane(0);
    std::memset(row, 40, 960);
    std::memset(row + 960, 200, 960);
  }
  std::memset(buffer->baseAddressOfPlane(1), 128, buffer->bytesPerRowOfPlane(1) * 540);
  auto native = orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 1280, 720);
  auto i420 = native->ToI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), 1280);
  EXPECT_EQ(i420->height(), 720);
  EXPECT_EQ(i420->DataY()[360 * i420->StrideY() + 100], 40);
  EXPECT_EQ(i420->DataY()[360 * i420->StrideY() + 1200], 200);
  EXPECT_EQ(i420->DataU()[100], 128);
  EXPECT_EQ(buffer->lockCount(), 0);

  PixelBufferRef bgra = MakeBuffer(4, 4, kPixelFormatBGRA);
  FillBGRA(*bgra, 255, 255, 255);
  auto white = orvan::WrapCVPixelBufferAsWebRTCBuffer(bgra.get(), 0, 0)->ToI420();
  ASSERT_NE(white, nullptr);
  EXPECT_NEAR(white->DataY()[0], 235, 2);

  // 10-bit biplanar (sample in the high bits), as 10-bit decodes give.
  for (uint32_t format : {kPixelFormatX420, kPixelFormatXF20}) {
    SCOPED_TRACE(PixelFormatName(format));
    PixelBufferRef p010 = MakeBuffer(8, 4, format);
    for (int y = 0; y < 4; ++y) {
      auto* luma = reinterpret_cast<uint16_t*>(p010->baseAddressOfPlane(0) + y * p010->bytesPerRowOfPlane(0));
      for (int x = 0; x < 8; ++x) luma[x] = 180 << 8;
    }
    for (int y = 0; y < 2; ++y) {
      auto* chroma = reinterpret_cast<uint16_t*>(p010->baseAddressOfPlane(1) + y * p010->bytesPerRowOfPlane(1));
      for (int x = 0; x < 4; ++x) {
        chroma[2 * x] = 60 << 8;
        chroma[2 * x + 1] = 200 << 8;
      }
    }
    auto converted = orvan::WrapCVPixelBufferAsWebRTCBuffer(p010.get(), 0, 0)->ToI420();
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->DataY()[0], 180);
    EXPECT_EQ(converted->DataU()[0], 60);
    EXPECT_EQ(converted->DataV()[0], 200);
    EXPECT_EQ(p010->lockCount(), 0);
  }
}

// A tri-planar buffer at its own size is lent to libwebrtc: same planes, held
// and read-locked while libwebrtc keeps them. At another size it is scaled.
TEST(NativeFrameBufferTest, TriPlanarBuffersAreLentAtTheirOwnSize) {
  PixelBufferRef buffer = MakeBuffer(64, 36, kPixelFormatY420);
  FillI420(*buffer);
  auto own = orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 0, 0);
  rtc::scoped_refptr<webrtc::I420BufferInterface> lent = own->ToI420();
  own = nullptr;
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent->DataY(), buffer->baseAddressOfPlane(0));
  EXPECT_EQ(lent->DataU(), buffer->baseAddressOfPlane(1));
  EXPECT_EQ(lent->DataV(), buffer->baseAddressOfPlane(2));
  EXPECT_EQ(lent->StrideV(), static_cast<int>(buffer->bytesPerRowOfPlane(2)));
  EXPECT_EQ(buffer->lockCount(), 1);
  EXPECT_EQ(buffer->RetainCount(), 2);
  lent = nullptr;
  EXPECT_EQ(buffer->lockCount(), 0);
  EXPECT_EQ(buffer->RetainCount(), 1);

  auto half = orvan::WrapCVPixelBufferAsWebRTCBuffer(buffer.get(), 32, 18)->ToI420();
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->width(), 32);
  EXPECT_NE(half->DataY(), buffer->baseAddressOfPlane(0));
  EXPECT_NEAR(half->DataV()[4 * half->StrideV()], 108, 1);
  EXPECT_EQ(buffer->lockCount(), 0);
}

TEST(NativeFrameBufferTest, ExtractFindsOnlyPixelBufferBuffers) {
  EXPECT_EQ(orvan::ExtractCVPixelBufferFromWebRTC(webrtc::I420Buffer::Create(16, 16)), nullptr);
  EXPECT_EQ(orvan::ExtractCVPixelBufferFromWebRTC(nullptr), nullptr);
  PixelBufferRef buffer = MakeBuffer(16, 16, kPixelFormat420v);
  auto frame = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
  EXPECT_EQ(orvan::ExtractCVPixelBufferFromWebRTC(OrvanNativeFrameBuffer::Create(frame)), nullptr);
}

TEST(NativeFrameBufferTest, OrvanNativeBufferCarriesItsFrameAndCopiesToI420) {
  std::vector<uint8_t> y(8 * 4), u(4 * 2, 60), v(4 * 2, 190);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 3);
  auto i420Frame = VideoFrameFactory::createI420Frame(8, 4, y.data(), 8, u.data(), 4, v.data(), 4, 0, 0);
  auto native = OrvanNativeFrameBuffer::Create(i420Frame);
  EXPECT_EQ(native->frame(), i420Frame);
  EXPECT_EQ(native->width(), 8);
  auto copy = native->ToI420();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->DataY()[3 * copy->StrideY() + 7], y[31]);
  EXPECT_EQ(copy->DataU()[0], 60);
  EXPECT_EQ(copy->DataV()[copy->StrideV() + 3], 190);

  // A frame with no I420 form: RGBA held in memory.
  std::vector<uint8_t> rgba(8 * 4 * 4, 9);
  auto packed = VideoFrameFactory::createRGBAFrame(8, 4, rgba.data(), 32, 0, 0, 0);
  EXPECT_EQ(OrvanNativeFrameBuffer::Create(packed)->ToI420(), nullptr);
  EXPECT_EQ(OrvanNativeFrameBuffer::Create(nullptr)->ToI420(), nullptr);
  EXPECT_EQ(OrvanNativeFrameBuffer::Create(nullptr)->width(), 0);
}

TEST(PixelTransferTest, ConvertsAndScalesIntoNV12) {
  PixelBufferRef dst = MakeBuffer(320, 180, kPixelFormat420v);
  auto transfer = PixelTransferSession::Create();

  PixelBufferRef bgra = MakeBuffer(640, 360, kPixelFormatBGRA);
  FillBGRA(*bgra, 0, 0, 255);
  ASSERT_EQ(transfer->transferImage(*bgra, *dst), kPixelBufferSuccess);
  // BT.709 video range, the matrix encoded streams are tagged with.
  EXPECT_NEAR(dst->baseAddressOfPlane(0)[90 * dst->bytesPerRowOfPlane(0) + 160], 63, 2);
  EXPECT_NEAR(dst->baseAddressOfPlane(1)[45 * dst->bytesPerRowOfPlane(1) + 2 * 80 + 1], 240, 2);  // V of red

  // 10-bit samples keep their top 8 bits.
  PixelBufferRef p010 = MakeBuffer(640, 360, kPixelFormatX420);
  for (int y = 0; y < 360; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(p010->baseAddressOfPlane(0) + y * p010->bytesPerRowOfPlane(0));
    for (int x = 0; x < 640; ++x) row[x] = 100 << 8;
  }
  for (int y = 0; y < 180; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(p010->baseAddressOfPlane(1) + y * p010->bytesPerRowOfPlane(1));
    for (int x = 0; x < 320; ++x) {
      row[2 * x] = 50 << 8;
      row[2 * x + 1] = 210 << 8;
    }
  }
  ASSERT_EQ(transfer->transferImage(*p010, *dst), kPixelBufferSuccess);
  EXPECT_EQ(dst->baseAddressOfPlane(0)[10], 100);
  EXPECT_EQ(dst->baseAddressOfPlane(1)[20], 50);
  EXPECT_EQ(dst->baseAddressOfPlane(1)[21], 210);
  EXPECT_EQ(p010->lockCount(), 0);

  // Tri-planar at the same size and scaled.
  PixelBufferRef planar = MakeBuffer(320, 180, kPixelFormatF420);
  FillI420(*planar);
  ASSERT_EQ(transfer->transferImage(*planar, *dst), kPixelBufferSuccess);
  EXPECT_EQ(dst->baseAddressOfPlane(0)[10 * dst->bytesPerRowOfPlane(0) + 7], 17);
  EXPECT_EQ(dst->baseAddressOfPlane(1)[20 * dst->bytesPerRowOfPlane(1) + 2 * 30], 30);
  EXPECT_EQ(dst->baseAddressOfPlane(1)[20 * dst->bytesPerRowOfPlane(1) + 2 * 30 + 1], 120);
  PixelBufferRef bigPlanar = MakeBuffer(640, 360, kPixelFormatY420);
  FillI420(*bigPlanar);
  ASSERT_EQ(transfer->transferImage(*bigPlanar, *dst), kPixelBufferSuccess);
  EXPECT_NEAR(dst->baseAddressOfPlane(1)[20 * dst->bytesPerRowOfPlane(1) + 1], 140, 1);
  EXPECT_EQ(planar->lockCount(), 0);
  EXPECT_EQ(bigPlanar->lockCount(), 0);

  PixelBufferRef wrongTarget = MakeBuffer(32, 32, kPixelFormatBGRA);
  EXPECT_EQ(transfer->transferImage(*bgra, *wrongTarget), kPixelBufferErrorInvalidPixelFormat);
}

}  // namespace
}  // namespace orvan::internal
