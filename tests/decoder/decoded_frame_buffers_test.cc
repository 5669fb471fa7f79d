// Decoded pictures on their way out of the decoders: which layouts are lent
// without a copy, that lent pictures show the same bytes the copies showed,
// that they reach libwebrtc and the renderers as they are, and that a picture
// kept by the application outlives the decoder that made it (destroyed, or
// reused for later pictures).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "decoder/decoder_test_streams.h"
#include "internal/video_frame.h"
#include "libyuv/convert.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/i420_buffer_video_frame.h"
#include "platform/linux/ffmpeg_decompression_output.h"
#include "platform/linux/gl_video_renderer.h"
#include "platform/linux/xshm_video_renderer.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "streaming/webrtc_hw_video_decoder.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

constexpr double kMinPsnr = 30.0;
constexpr uint32_t kTicksPerFrame = 3000;

webrtc::EncodedImage ImageOf(const std::vector<uint8_t>& unit, uint32_t rtpTimestamp, bool key) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data(), unit.size()));
  image.SetTimestamp(rtpTimestamp);
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

webrtc::VideoDecoder::Settings SettingsFor(int width, int height) {
  webrtc::VideoDecoder::Settings settings;
  settings.set_max_render_resolution({width, height});
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_number_of_cores(2);
  return settings;
}

// Keeps every decoded libwebrtc frame, as a renderer queue would.
class KeptFrames : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace(frame.timestamp(), frame);
    return 0;
  }
  std::map<uint32_t, webrtc::VideoFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count() const { return frames().size(); }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, webrtc::VideoFrame> frames_;
};

bool SamePlane(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  for (int row = 0; row < height; ++row) {
    if (std::memcmp(a + row * strideA, b + row * strideB, static_cast<size_t>(width)) != 0) return false;
  }
  return true;
}

bool SameI420(const webrtc::I420BufferInterface& a, const IVideoFrame& b) {
  if (b.type() != VideoFrameType::I420 || a.width() != b.width() || a.height() != b.height()) return false;
  const int chromaWidth = (a.width() + 1) / 2;
  const int chromaHeight = (a.height() + 1) / 2;
  return SamePlane(a.DataY(), a.StrideY(), b.dataY(), b.strideY(), a.width(), a.height()) &&
         SamePlane(a.DataU(), a.StrideU(), b.dataU(), b.strideU(), chromaWidth, chromaHeight) &&
         SamePlane(a.DataV(), a.StrideV(), b.dataV(), b.strideV(), chromaWidth, chromaHeight);
}

class DecodedFrameBuffersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stream_ = new EncodedStream(EncodeStream({.width = 320, .height = 240, .frames = 8, .keyInterval = 4}));
  }
  static void TearDownTestSuite() { delete stream_; }

  // Decodes the stream's units [from, to), each once the one before came out:
  // the hand-off keeps only the newest picture for a consumer that is late,
  // as a test thread on a loaded machine can be.
  static void Decode(internal::WebRtcHwVideoDecoder& decoder, const KeptFrames& kept, size_t from, size_t to) {
    const EncodedStream& s = *stream_;
    for (size_t i = from; i < to; ++i) {
      ASSERT_EQ(decoder.Decode(ImageOf(s.accessUnits[i], i * kTicksPerFrame, s.keyFrames[i]), false, 0),
                WEBRTC_VIDEO_CODEC_OK);
      ASSERT_TRUE(WaitUntil([&] { return kept.count() == i + 1; })) << i;
    }
  }

  static EncodedStream* stream_;
};

EncodedStream* DecodedFrameBuffersTest::stream_ = nullptr;

// The platform decoder's pictures (the software decoder's planar 4:2:0):
// libwebrtc's I420 view is the decoder's own memory with the bytes a copy
// would hold, and pictures kept across a reused and then destroyed decoder
// still show their own input.
TEST_F(DecodedFrameBuffersTest, PlatformPicturesOutliveTheirDecoderUnchanged) {
  const EncodedStream& s = *stream_;
  ASSERT_EQ(s.accessUnits.size(), 8u);
  KeptFrames kept;
  {
    internal::WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
    ASSERT_TRUE(decoder.Configure(SettingsFor(s.width, s.height)));
    decoder.RegisterDecodeCompleteCallback(&kept);
    // The first half, then the same decoder goes on with the rest while the
    // first pictures are held.
    ASSERT_NO_FATAL_FAILURE(Decode(decoder, kept, 0, 4));
    ASSERT_NO_FATAL_FAILURE(Decode(decoder, kept, 4, s.accessUnits.size()));
    decoder.Release();
  }
  for (const auto& [timestamp, frame] : kept.frames()) {
    const size_t index = timestamp / kTicksPerFrame;
    SCOPED_TRACE(index);
    auto* native = dynamic_cast<internal::OrvanNativeFrameBuffer*>(frame.video_frame_buffer().get());
    ASSERT_NE(native, nullptr);
    auto* buffer = static_cast<internal::PixelBuffer*>(native->frame()->nativeBuffer());
    ASSERT_NE(buffer, nullptr);
    if (buffer->pixelFormat() == internal::kPixelFormat420v) GTEST_SKIP() << "decoded on a GPU (NV12)";
    ASSERT_EQ(buffer->pixelFormat(), internal::kPixelFormatY420);
    ASSERT_EQ(native->frame()->type(), VideoFrameType::I420);
    EXPECT_GE(LumaPsnr(s.pictures[index], *native->frame()), kMinPsnr);
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420->DataY(), buffer->baseAddressOfPlane(0));
    EXPECT_EQ(i420->DataU(), buffer->baseAddressOfPlane(1));
    EXPECT_EQ(i420->DataV(), buffer->baseAddressOfPlane(2));
    const std::shared_ptr<IVideoFrame> reference = native->frame()->toI420();
    ASSERT_TRUE(reference);
    EXPECT_TRUE(SameI420(*i420, *reference));
  }
}

// An I420 frame in a native buffer is lent to libwebrtc as it is, and the
// lent planes stay valid after every other holder let go of the frame.
TEST_F(DecodedFrameBuffersTest, I420FramesAreLentWithoutACopy) {
  const SourcePicture picture = MakePicture(33, 17, 3);
  std::shared_ptr<IVideoFrame> frame =
      VideoFrameFactory::createI420Frame(picture.width, picture.height, picture.y.data(), picture.width,
                                         picture.u.data(), (picture.width + 1) / 2, picture.v.data(),
                                         (picture.width + 1) / 2, 0, 0);
  ASSERT_TRUE(frame);
  const uint8_t* planeY = frame->dataY();
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> native = internal::OrvanNativeFrameBuffer::Create(frame);
  const std::shared_ptr<IVideoFrame> copy = frame->toI420();
  frame.reset();
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = native->ToI420();
  native = nullptr;
  ASSERT_TRUE(i420);
  EXPECT_EQ(i420->DataY(), planeY);
  EXPECT_TRUE(SameI420(*i420, *copy));
}

// A decoded picture drawn by either renderer straight from the decoder's
// planes shows what the same picture copied into memory shows.
TEST_F(DecodedFrameBuffersTest, DecodedPicturesAreDrawnFromTheDecodersPlanes) {
  const EncodedStream& s = *stream_;
  XvfbDisplay x(s.width, s.height);
  ASSERT_TRUE(x.ok()) << x.error();
  KeptFrames kept;
  {
    internal::WebRtcHwVideoDecoder decoder(internal::kVideoCodecIdH264);
    ASSERT_TRUE(decoder.Configure(SettingsFor(s.width, s.height)));
    decoder.RegisterDecodeCompleteCallback(&kept);
    ASSERT_NO_FATAL_FAILURE(Decode(decoder, kept, 0, 2));
    decoder.Release();
  }
  const webrtc::VideoFrame last = kept.frames().rbegin()->second;
  auto* native = dynamic_cast<internal::OrvanNativeFrameBuffer*>(last.video_frame_buffer().get());
  ASSERT_NE(native, nullptr);
  const std::shared_ptr<IVideoFrame> decoded = native->frame();
  auto* buffer = static_cast<internal::PixelBuffer*>(decoded->nativeBuffer());
  ASSERT_NE(buffer, nullptr);
  if (buffer->pixelFormat() == internal::kPixelFormat420v) GTEST_SKIP() << "decoded on a GPU (NV12)";
  ASSERT_EQ(buffer->pixelFormat(), internal::kPixelFormatY420);
  const std::shared_ptr<IVideoFrame> copy = decoded->toI420();
  ASSERT_TRUE(copy);

  for (const bool openGl : {true, false}) {
    SCOPED_TRACE(openGl ? "OpenGL" : "software");
    std::unique_ptr<internal::LatchedVideoRenderer> renderer;
    if (openGl) {
      renderer = std::make_unique<GlVideoRenderer>();
    } else {
      renderer = std::make_unique<XShmVideoRenderer>();
    }
    const Window window = x.createWindow(s.width, s.height);
    NativeX11View view{x.display(), window};
    ASSERT_EQ(renderer->initialize(&view), 0);
    const auto show = [&](const std::shared_ptr<IVideoFrame>& frame) {
      const int64_t before = renderer->presentedFrameCount();
      EXPECT_EQ(renderer->renderFrame(frame), 0);
      EXPECT_TRUE(WaitUntil([&] { return renderer->presentedFrameCount() > before; }));
      return x.capture(window);
    };
    const test::Screenshot fromDecoder = show(decoded);
    const test::Screenshot fromMemory = show(copy);
    int different = 0;
    for (int py = 0; py < s.height; py += 7) {
      for (int px = 0; px < s.width; px += 7) {
        const test::Rgb a = fromDecoder.at(px, py);
        const test::Rgb b = fromMemory.at(px, py);
        different += std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2;
      }
    }
    EXPECT_EQ(different, 0);
    renderer->release();
    x.destroyWindow(window);
  }
}

// libwebrtc's own decoder (the software fallback) hands out I420 buffers: the
// SDK frame over one shows those planes themselves, with its rotation, after
// the decoder is gone; carried back into libwebrtc it is the same buffer.
TEST_F(DecodedFrameBuffersTest, FallbackPicturesAreWrappedAndOutliveTheirDecoder) {
  const EncodedStream& s = *stream_;
  KeptFrames kept;
  {
    std::unique_ptr<webrtc::VideoDecoder> decoder = webrtc::H264Decoder::Create();
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->Configure(SettingsFor(s.width, s.height)));
    decoder->RegisterDecodeCompleteCallback(&kept);
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
      ASSERT_EQ(decoder->Decode(ImageOf(s.accessUnits[i], i * kTicksPerFrame, s.keyFrames[i]), false, 0),
                WEBRTC_VIDEO_CODEC_OK);
    }
    decoder->Release();
  }
  ASSERT_EQ(kept.count(), s.accessUnits.size());
  for (const auto& [timestamp, frame] : kept.frames()) {
    const size_t index = timestamp / kTicksPerFrame;
    SCOPED_TRACE(index);
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    ASSERT_TRUE(i420);
    const std::shared_ptr<IVideoFrame> wrapped = CreateI420BufferVideoFrame(i420, 1234, 90);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->type(), VideoFrameType::I420);
    EXPECT_EQ(wrapped->rotation(), 90);
    EXPECT_EQ(wrapped->timestampNs(), 1234);
    EXPECT_EQ(wrapped->dataY(), i420->DataY());
    EXPECT_EQ(wrapped->dataV(), i420->DataV());
    EXPECT_GE(LumaPsnr(s.pictures[index], *wrapped), kMinPsnr);
    EXPECT_TRUE(SameI420(*i420, *wrapped->toI420()));
    EXPECT_EQ(internal::OrvanNativeFrameBuffer::Create(wrapped)->ToI420(), i420);
  }
}

// Decoded NV12 pictures (hardware surfaces once downloaded) and 8-bit planar
// 4:2:0 ones (the software decoders') become pixel buffers over the
// decoder's own memory; other layouts are converted to NV12. Either way the
// buffer outlives the decoder's frame and the converter.
TEST(DecodedPictureConverterTest, Nv12AndI420PicturesAreWrappedOthersConverted) {
  struct Case {
    const char* name;
    AVPixelFormat format;
    AVColorRange range;
    bool wrapped;
    uint32_t pixelFormat;
  };
  const std::vector<Case> cases = {
      {"NV12", AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, true, internal::kPixelFormat420v},
      {"NV12 full range", AV_PIX_FMT_NV12, AVCOL_RANGE_JPEG, true, internal::kPixelFormat420f},
      {"I420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, true, internal::kPixelFormatY420},
      {"I420 full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, true, internal::kPixelFormatF420},
      {"I420 JPEG layout", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, true, internal::kPixelFormatF420},
      {"I422", AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, false, internal::kPixelFormat420v},
  };
  constexpr int kWidth = 35;
  constexpr int kHeight = 19;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVFrame* frame = av_frame_alloc();
    frame->format = c.format;
    frame->width = kWidth;
    frame->height = kHeight;
    frame->color_range = c.range;
    frame->colorspace = AVCOL_SPC_BT709;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    // Luma y*7+x, chroma pairs (u, v) = (x + 100, y + 150) on every layout.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(y * 7 + x);
    }
    for (int y = 0; y < (kHeight + 1) / 2; ++y) {
      for (int x = 0; x < (kWidth + 1) / 2; ++x) {
        if (c.format == AV_PIX_FMT_NV12) {
          frame->data[1][y * frame->linesize[1] + 2 * x] = static_cast<uint8_t>(x + 100);
          frame->data[1][y * frame->linesize[1] + 2 * x + 1] = static_cast<uint8_t>(y + 150);
        } else if (c.format == AV_PIX_FMT_YUV422P) {
          // Full-height chroma: both rows of a pair alike.
          for (int row : {2 * y, 2 * y + 1}) {
            if (row >= kHeight) continue;
            frame->data[1][row * frame->linesize[1] + x] = static_cast<uint8_t>(x + 100);
            frame->data[2][row * frame->linesize[2] + x] = static_cast<uint8_t>(y + 150);
          }
        } else {
          frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(x + 100);
          frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(y + 150);
        }
      }
    }
    const bool triPlanar = c.pixelFormat == internal::kPixelFormatY420 || c.pixelFormat == internal::kPixelFormatF420;
    const uint8_t* decoderLuma = frame->data[0];
    internal::PixelBufferRef buffer;
    {
      internal::DecodedPictureConverter converter;
      ASSERT_EQ(converter.convert(*frame, buffer), internal::kPixelBufferSuccess);
    }
    av_frame_free(&frame);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->pixelFormat(), c.pixelFormat);
    EXPECT_EQ(buffer->width(), kWidth);
    EXPECT_EQ(buffer->height(), kHeight);
    EXPECT_EQ(buffer->colorAttachments().matrix, internal::YCbCrMatrix::kITU_R_709_2);
    EXPECT_EQ(buffer->baseAddressOfPlane(0) == decoderLuma, c.wrapped);
    buffer->LockBaseAddress(internal::kPixelBufferLockReadOnly);
    const uint8_t* luma = buffer->baseAddressOfPlane(0);
    const size_t lumaStride = buffer->bytesPerRowOfPlane(0);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) wrong += luma[y * lumaStride + x] != static_cast<uint8_t>(y * 7 + x);
    }
    // Cb and Cr of chroma sample (x, y), in whichever layout the buffer has.
    const auto chromaAt = [&](int x, int y) {
      const uint8_t* cb = buffer->baseAddressOfPlane(1) + y * buffer->bytesPerRowOfPlane(1);
      if (!triPlanar) return std::pair<int, int>(cb[2 * x], cb[2 * x + 1]);
      const uint8_t* cr = buffer->baseAddressOfPlane(2) + y * buffer->bytesPerRowOfPlane(2);
      return std::pair<int, int>(cb[x], cr[x]);
    };
    // Halving 4:2:2 chroma vertically may round by one.
    const int tolerance = c.wrapped ? 0 : 1;
    for (int y = 0; y < (kHeight + 1) / 2; ++y) {
      for (int x = 0; x < (kWidth + 1) / 2; ++x) {
        const auto [cb, cr] = chromaAt(x, y);
        wrong += std::abs(cb - (x + 100)) > tolerance || std::abs(cr - (y + 150)) > tolerance;
      }
    }
    buffer->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace orvan::test
