// The OpenGL and the software (XShm) renderers drawing into a window on an
// Xvfb server of the test's own; every check reads the screen back. Both
// renderers answer to the same table of cases.
#include "platform/linux/gl_video_renderer.h"
#include "platform/linux/video_render_surface.h"
#include "platform/linux/xshm_video_renderer.h"
#include "platform/video_renderer_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "internal/video_frame.h"
#include "orvan/main_queue.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_video_frame.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"
#include <X11/extensions/shape.h>

namespace orvan {
namespace {

using internal::PixelBuffer;
using internal::PixelBufferRef;
using internal::YCbCrMatrix;
using test::Rgb;
using test::Screenshot;
using test::WaitUntil;
using test::XvfbDisplay;

constexpr int kView = 160;  // square test window
constexpr int kTolerance = 3;

const Rgb kRed{255, 0, 0};
const Rgb kGreen{0, 255, 0};
const Rgb kBlue{0, 0, 255};
const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};
const Rgb kMagenta{255, 0, 255};

bool Near(const Rgb& a, const Rgb& b, int tolerance = kTolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Text(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

#define EXPECT_COLOR_AT(shot, x, y, expected)                                                           \
  EXPECT_TRUE(Near((shot).at(x, y), expected))                                                         \
      << "at (" << (x) << "," << (y) << "): " << Text((shot).at(x, y)) << ", expected " << Text(expected)

// A picture whose quarters are red (top left), green (top right), blue
// (bottom left) and white (bottom right).
enum Quadrant { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
const Rgb kQuadrantColors[4] = {kRed, kGreen, kBlue, kWhite};

Rgb QuadrantColorAt(int x, int y, int width, int height) {
  const int q = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
  return kQuadrantColors[q];
}

std::vector<uint8_t> PackedQuadrants(int width, int height, bool bgra) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = QuadrantColorAt(x, y, width, height);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(bgra ? c.b : c.r);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(bgra ? c.r : c.b);
      p[3] = 255;
    }
  }
  return pixels;
}

// A 'BGRA' pixel buffer, as the desktop capturer delivers it.
std::shared_ptr<IVideoFrame> QuadrantBufferFrame(int width, int height, int rotation = 0) {
  PixelBufferRef buffer;
  if (PixelBuffer::Create(width, height, internal::kPixelFormatBGRA, buffer) != internal::kPixelBufferSuccess) {
    return nullptr;
  }
  const std::vector<uint8_t> pixels = PackedQuadrants(width, height, true);
  for (int y = 0; y < height; ++y) {
    std::copy_n(&pixels[static_cast<size_t>(y) * width * 4], width * 4,
                buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow());
  }
  return CreateCVPixelBufferVideoFrame(buffer.get(), 0, rotation);
}

std::shared_ptr<IVideoFrame> QuadrantMemoryFrame(VideoFrameType type, int width, int height) {
  const std::vector<uint8_t> pixels = PackedQuadrants(width, height, type == VideoFrameType::BGRA);
  if (type == VideoFrameType::BGRA) {
    return VideoFrameFactory::createBGRAFrame(pixels.data(), width, height, width * 4, 0, 0, 0);
  }
  return VideoFrameFactory::createRGBAFrame(width, height, pixels.data(), width * 4, 0, 0, 0);
}

std::shared_ptr<IVideoFrame> SolidFrame(uint8_t y, uint8_t u, uint8_t v, int width = 64, int height = 64) {
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height, y);
  std::vector<uint8_t> cb(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), u);
  std::vector<uint8_t> cr(cb.size(), v);
  return VideoFrameFactory::createI420Frame(width, height, luma.data(), width, cb.data(), (width + 1) / 2, cr.data(),
                                            (width + 1) / 2, 0, 0);
}

// Y, Cb, Cr as 8-bit codes.
struct Yuv {
  int y;
  int cb;
  int cr;
};

// Reference conversion from the standard's Kr and Kb.
Rgb ExpectedRgb(const Yuv& s, YCbCrMatrix matrix, bool fullRange) {
  double kr = 0.2126;
  double kb = 0.0722;
  if (matrix == YCbCrMatrix::kITU_R_601_4) {
    kr = 0.299;
    kb = 0.114;
  } else if (matrix == YCbCrMatrix::kITU_R_2020) {
    kr = 0.2627;
    kb = 0.0593;
  }
  const double y = fullRange ? s.y / 255.0 : (s.y - 16) / 219.0;
  const double cb = (s.cb - 128) / (fullRange ? 255.0 : 224.0);
  const double cr = (s.cr - 128) / (fullRange ? 255.0 : 224.0);
  const double r = y + 2 * (1 - kr) * cr;
  const double b = y + 2 * (1 - kb) * cb;
  const double g = (y - kr * r - kb * b) / (1 - kr - kb);
  auto code = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {code(r), code(g), code(b)};
}

// Stands in for a decoder's 10-bit output: an SDK frame carrying a pixel buffer.
class BufferFrame : public VideoFrameImpl {
 public:
  explicit BufferFrame(PixelBufferRef buffer)
      : VideoFrameImpl(VideoFrameType::NV12, buffer->width(), buffer->height(), 0, 0), buffer_(std::move(buffer)) {}
  void* nativeBuffer() const override { return buffer_.get(); }

 private:
  PixelBufferRef buffer_;
};

enum class Source { k420v, k420f, kY420, kF420, kX420, kXF20, kNV12Memory, kI420Memory };

// 32 x 32 with one YUV sample per quarter (order of Quadrant).
std::shared_ptr<IVideoFrame> YuvQuadrantFrame(Source source, YCbCrMatrix matrix, const Yuv (&q)[4]) {
  constexpr int kSize = 32;
  constexpr int kHalf = kSize / 2;
  auto sampleAt = [&](int x, int y) { return q[(y < kHalf ? 0 : 2) + (x < kHalf ? 0 : 1)]; };
  if (source == Source::kNV12Memory || source == Source::kI420Memory) {
    std::vector<uint8_t> luma(kSize * kSize), cb(kHalf * kHalf), cr(kHalf * kHalf), cbcr(kHalf * kHalf * 2);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) luma[y * kSize + x] = static_cast<uint8_t>(sampleAt(x, y).y);
    }
    for (int y = 0; y < kHalf; ++y) {
      for (int x = 0; x < kHalf; ++x) {
        const Yuv s = sampleAt(x * 2, y * 2);
        cb[y * kHalf + x] = static_cast<uint8_t>(s.cb);
        cr[y * kHalf + x] = static_cast<uint8_t>(s.cr);
        cbcr[(y * kHalf + x) * 2] = static_cast<uint8_t>(s.cb);
        cbcr[(y * kHalf + x) * 2 + 1] = static_cast<uint8_t>(s.cr);
      }
    }
    if (source == Source::kNV12Memory) {
      return VideoFrameFactory::createNV12Frame(kSize, kSize, luma.data(), kSize, cbcr.data(), kSize, 0, 0);
    }
    return VideoFrameFactory::createI420Frame(kSize, kSize, luma.data(), kSize, cb.data(), kHalf, cr.data(), kHalf, 0,
                                              0);
  }
  const uint32_t format = source == Source::k420v   ? internal::kPixelFormat420v
                          : source == Source::k420f ? internal::kPixelFormat420f
                          : source == Source::kY420 ? internal::kPixelFormatY420
                          : source == Source::kF420 ? internal::kPixelFormatF420
                          : source == Source::kX420 ? internal::kPixelFormatX420
                                                    : internal::kPixelFormatXF20;
  const bool tenBit = source == Source::kX420 || source == Source::kXF20;
  const bool triPlanar = source == Source::kY420 || source == Source::kF420;
  PixelBufferRef buffer;
  if (PixelBuffer::Create(kSize, kSize, format, buffer) != internal::kPixelBufferSuccess) return nullptr;
  // 10-bit codes are the 8-bit ones times 4, held in the high bits of 16.
  auto put = [&](uint8_t* at, int code) {
    if (!tenBit) {
      *at = static_cast<uint8_t>(code);
      return;
    }
    const uint16_t sample = static_cast<uint16_t>((code * 4) << 6);
    at[0] = static_cast<uint8_t>(sample & 0xff);
    at[1] = static_cast<uint8_t>(sample >> 8);
  };
  const int bytes = tenBit ? 2 : 1;
  for (int y = 0; y < kSize; ++y) {
    uint8_t* row = buffer->baseAddressOfPlane(0) + y * buffer->bytesPerRowOfPlane(0);
    for (int x = 0; x < kSize; ++x) put(row + x * bytes, sampleAt(x, y).y);
  }
  for (int y = 0; y < kHalf; ++y) {
    uint8_t* row = buffer->baseAddressOfPlane(1) + y * buffer->bytesPerRowOfPlane(1);
    uint8_t* crRow = triPlanar ? buffer->baseAddressOfPlane(2) + y * buffer->bytesPerRowOfPlane(2) : nullptr;
    for (int x = 0; x < kHalf; ++x) {
      const Yuv s = sampleAt(x * 2, y * 2);
      if (triPlanar) {
        row[x] = static_cast<uint8_t>(s.cb);
        crRow[x] = static_cast<uint8_t>(s.cr);
        continue;
      }
      put(row + x * 2 * bytes, s.cb);
      put(row + (x * 2 + 1) * bytes, s.cr);
    }
  }
  internal::ColorAttachments colors;
  colors.matrix = matrix;
  buffer->setColorAttachments(colors);
  if (tenBit) return std::make_shared<BufferFrame>(buffer);
  return CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
}

// Centres of the view's quarters, in Quadrant order.
constexpr int kQuarterPoints[4][2] = {{40, 40}, {120, 40}, {40, 120}, {120, 120}};

enum class Kind { kOpenGl, kSoftware };

std::unique_ptr<internal::LatchedVideoRenderer> MakeRenderer(Kind kind) {
  if (kind == Kind::kOpenGl) return std::make_unique<GlVideoRenderer>();
  return std::make_unique<XShmVideoRenderer>();
}

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kOpenGl ? "OpenGl" : "Software";
}

class X11VideoRendererTest : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() { x_ = new XvfbDisplay(640, 480); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(x_->ok()) << x_->error();
    MainQueue::unbind();
    MainQueue::runPending();
    window_ = x_->createWindow(kView, kView);
    view_.display = x_->display();
    view_.window = window_;
    renderer_ = MakeRenderer(GetParam());
    ASSERT_EQ(renderer_->initialize(&view_), 0);
  }

  void TearDown() override {
    renderer_.reset();
    if (window_ != 0) x_->destroyWindow(window_);
    MainQueue::runPending();
  }

  // Hands `frame` over, waits until it is on the screen and reads the screen.
  Screenshot show(const std::shared_ptr<IVideoFrame>& frame) {
    const int64_t before = renderer_->presentedFrameCount();
    EXPECT_EQ(renderer_->renderFrame(frame), 0);
    EXPECT_TRUE(WaitUntil([&] { return renderer_->presentedFrameCount() > before; }));
    return x_->capture(window_);
  }

  static XvfbDisplay* x_;
  Window window_ = 0;
  NativeX11View view_;
  std::unique_ptr<internal::LatchedVideoRenderer> renderer_;
};

XvfbDisplay* X11VideoRendererTest::x_ = nullptr;

INSTANTIATE_TEST_SUITE_P(BothRenderers, X11VideoRendererTest, ::testing::Values(Kind::kOpenGl, Kind::kSoftware),
                         KindName);

TEST_P(X11VideoRendererTest, RotationAndMirrorTurnThePictureClockwiseThenFlipIt) {
  struct Case {
    const char* name;
    int rendererRotation;
    int frameRotation;
    bool mirror;
    Quadrant shown[4];  // what the view's top left, top right, bottom left, bottom right show
  };
  const Case cases[] = {
      {"0", 0, 0, false, {kTopLeft, kTopRight, kBottomLeft, kBottomRight}},
      {"90", 90, 0, false, {kBottomLeft, kTopLeft, kBottomRight, kTopRight}},
      {"180", 180, 0, false, {kBottomRight, kBottomLeft, kTopRight, kTopLeft}},
      {"270", 270, 0, false, {kTopRight, kBottomRight, kTopLeft, kBottomLeft}},
      {"0 mirrored", 0, 0, true, {kTopRight, kTopLeft, kBottomRight, kBottomLeft}},
      {"90 mirrored", 90, 0, true, {kTopLeft, kBottomLeft, kTopRight, kBottomRight}},
      {"180 mirrored", 180, 0, true, {kBottomLeft, kBottomRight, kTopLeft, kTopRight}},
      {"270 mirrored", 270, 0, true, {kBottomRight, kTopRight, kBottomLeft, kTopLeft}},
      {"frame 90", 0, 90, false, {kBottomLeft, kTopLeft, kBottomRight, kTopRight}},
      {"270 plus frame 180", 270, 180, false, {kBottomLeft, kTopLeft, kBottomRight, kTopRight}},
      {"-90", -90, 0, false, {kTopRight, kBottomRight, kTopLeft, kBottomLeft}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_->setRotation(c.rendererRotation);
    renderer_->setMirror(c.mirror);
    const Screenshot shot = show(QuadrantBufferFrame(64, 64, c.frameRotation));
    for (int i = 0; i < 4; ++i) {
      EXPECT_COLOR_AT(shot, kQuarterPoints[i][0], kQuarterPoints[i][1], kQuadrantColors[c.shown[i]]);
    }
  }
  EXPECT_EQ(renderer_->getRotation(), -90);
  EXPECT_FALSE(renderer_->isMirror());
}

TEST_P(X11VideoRendererTest, PackedFramesInMemoryKeepTheirChannelOrder) {
  for (VideoFrameType type : {VideoFrameType::RGBA, VideoFrameType::BGRA}) {
    SCOPED_TRACE(static_cast<int>(type));
    const Screenshot shot = show(QuadrantMemoryFrame(type, 64, 64));
    for (int i = 0; i < 4; ++i) EXPECT_COLOR_AT(shot, kQuarterPoints[i][0], kQuarterPoints[i][1], kQuadrantColors[i]);
  }
}

TEST_P(X11VideoRendererTest, YuvIsConvertedWithTheBuffersMatrixAndRange) {
  // Grey, a red, a green and a blue; all inside both ranges.
  const Yuv samples[4] = {{128, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
  struct Case {
    const char* name;
    Source source;
    YCbCrMatrix attached;
    YCbCrMatrix expected;
    bool fullRange;
  };
  const Case cases[] = {
      {"601 video", Source::k420v, YCbCrMatrix::kITU_R_601_4, YCbCrMatrix::kITU_R_601_4, false},
      {"601 full", Source::k420f, YCbCrMatrix::kITU_R_601_4, YCbCrMatrix::kITU_R_601_4, true},
      {"709 video", Source::k420v, YCbCrMatrix::kITU_R_709_2, YCbCrMatrix::kITU_R_709_2, false},
      {"709 full", Source::k420f, YCbCrMatrix::kITU_R_709_2, YCbCrMatrix::kITU_R_709_2, true},
      {"2020 video", Source::k420v, YCbCrMatrix::kITU_R_2020, YCbCrMatrix::kITU_R_2020, false},
      {"2020 full", Source::k420f, YCbCrMatrix::kITU_R_2020, YCbCrMatrix::kITU_R_2020, true},
      {"no matrix is 709", Source::k420v, YCbCrMatrix::kUnspecified, YCbCrMatrix::kITU_R_709_2, false},
      {"planar 601 video", Source::kY420, YCbCrMatrix::kITU_R_601_4, YCbCrMatrix::kITU_R_601_4, false},
      {"planar 709 full", Source::kF420, YCbCrMatrix::kITU_R_709_2, YCbCrMatrix::kITU_R_709_2, true},
      {"planar 2020 video", Source::kY420, YCbCrMatrix::kITU_R_2020, YCbCrMatrix::kITU_R_2020, false},
      {"10-bit 601 video", Source::kX420, YCbCrMatrix::kITU_R_601_4, YCbCrMatrix::kITU_R_601_4, false},
      {"10-bit 709 full", Source::kXF20, YCbCrMatrix::kITU_R_709_2, YCbCrMatrix::kITU_R_709_2, true},
      {"10-bit 2020 video", Source::kX420, YCbCrMatrix::kITU_R_2020, YCbCrMatrix::kITU_R_2020, false},
      {"10-bit 2020 full", Source::kXF20, YCbCrMatrix::kITU_R_2020, YCbCrMatrix::kITU_R_2020, true},
      {"NV12 in memory is 709 video", Source::kNV12Memory, YCbCrMatrix::kUnspecified, YCbCrMatrix::kITU_R_709_2,
       false},
      {"I420 in memory is 709 video", Source::kI420Memory, YCbCrMatrix::kUnspecified, YCbCrMatrix::kITU_R_709_2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<IVideoFrame> frame = YuvQuadrantFrame(c.source, c.attached, samples);
    ASSERT_TRUE(frame);
    const Screenshot shot = show(frame);
    for (int i = 0; i < 4; ++i) {
      const Rgb expected = ExpectedRgb(samples[i], c.expected, c.fullRange);
      EXPECT_COLOR_AT(shot, kQuarterPoints[i][0], kQuarterPoints[i][1], expected);
    }
  }
}

// Video-range yellow, blue, cyan and magenta need the whole Cb-to-blue and
// Cr-to-red factors (above 2 for BT.709 and BT.2020): a renderer that caps
// them draws these up to 12 levels off.
TEST_P(X11VideoRendererTest, SaturatedVideoRangeColoursComeOutRight) {
  const Yuv bt709[4] = {{219, 16, 138}, {188, 154, 16}, {32, 240, 118}, {78, 214, 230}};
  const Rgb shown[4] = {{255, 255, 0}, {0, 255, 255}, {0, 0, 255}, {255, 0, 255}};
  for (Source source : {Source::kI420Memory, Source::k420v, Source::kY420}) {
    SCOPED_TRACE(static_cast<int>(source));
    const std::shared_ptr<IVideoFrame> frame = YuvQuadrantFrame(source, YCbCrMatrix::kITU_R_709_2, bt709);
    ASSERT_TRUE(frame);
    const Screenshot shot = show(frame);
    for (int i = 0; i < 4; ++i) EXPECT_COLOR_AT(shot, kQuarterPoints[i][0], kQuarterPoints[i][1], shown[i]);
  }
}

TEST_P(X11VideoRendererTest, FitLetterboxesAndFillCrops) {
  struct Point {
    int x;
    int y;
    Rgb color;
  };
  struct Case {
    const char* name;
    int width;
    int height;
    int rotation;
    VideoScaleMode mode;
    std::vector<Point> points;
  };
  // A 2:1 picture in the square view: fit leaves bars of 40 rows above and below.
  const Case cases[] = {
      {"wide fit", 64, 32, 0, VideoScaleMode::Fit,
       {{80, 20, kBlack}, {80, 140, kBlack}, {20, 60, kRed}, {140, 60, kGreen}, {20, 100, kBlue}, {140, 100, kWhite}}},
      {"wide fill", 64, 32, 0, VideoScaleMode::Fill,
       {{2, 2, kRed}, {157, 2, kGreen}, {2, 157, kBlue}, {157, 157, kWhite}}},
      {"tall fit", 32, 64, 0, VideoScaleMode::Fit,
       {{20, 80, kBlack}, {140, 80, kBlack}, {60, 20, kRed}, {100, 20, kGreen}, {60, 140, kBlue}, {100, 140, kWhite}}},
      {"wide turned fit", 64, 32, 90, VideoScaleMode::Fit,
       {{20, 80, kBlack}, {140, 80, kBlack}, {60, 20, kBlue}, {100, 20, kRed}, {60, 140, kWhite}, {100, 140, kGreen}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer_->setScaleMode(c.mode);
    const Screenshot shot = show(QuadrantBufferFrame(c.width, c.height, c.rotation));
    for (const Point& p : c.points) EXPECT_COLOR_AT(shot, p.x, p.y, p.color);
    EXPECT_EQ(renderer_->getWidth(), c.width) << "size before rotation";
    EXPECT_EQ(renderer_->getHeight(), c.height);
  }
}

TEST_P(X11VideoRendererTest, FirstFrameCallbackFiresOnceOnTheMainQueuePerArming) {
  std::vector<std::pair<int, int>> calls;
  std::vector<std::thread::id> threads;
  renderer_->setFirstFrameCallback([&](int width, int height) {
    calls.emplace_back(width, height);
    threads.push_back(std::this_thread::get_id());
  });
  show(SolidFrame(128, 128, 128, 64, 48));
  show(SolidFrame(128, 128, 128, 64, 48));
  show(SolidFrame(128, 128, 128, 64, 48));
  EXPECT_TRUE(calls.empty()) << "delivered through the main queue, not on the render thread";
  MainQueue::runPending();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(64, 48));
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_EQ(renderer_->presentedFrameCount(), 3);

  // Re-armed while frames flow: once more, after the next frame.
  renderer_->setFirstFrameCallback([&](int width, int height) { calls.emplace_back(width, height); });
  show(SolidFrame(128, 128, 128, 32, 32));
  show(SolidFrame(128, 128, 128, 32, 32));
  MainQueue::runPending();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_pair(32, 32));
}

TEST_P(X11VideoRendererTest, OnlyTheNewestUndrawnFrameIsDrawn) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> drawsStarted{0};
  renderer_->setBeforeDrawHook([&] {
    drawsStarted++;
    gate.wait();
  });
  // The presented hook names exactly the frames that reached the window.
  std::mutex presentedMutex;
  std::vector<const IVideoFrame*> presented;
  renderer_->setPresentedHook([&](const IVideoFrame& frame) {
    std::lock_guard<std::mutex> lock(presentedMutex);
    presented.push_back(&frame);
  });
  std::shared_ptr<IVideoFrame> newest;
  // Ten frames arrive while the render thread is held: blue shades, the last pure blue.
  for (int i = 0; i < 10; ++i) {
    const uint8_t cr = static_cast<uint8_t>(i == 9 ? 118 : 200);
    std::shared_ptr<IVideoFrame> frame = SolidFrame(41, 240, cr);
    newest = frame;
    ASSERT_EQ(renderer_->renderFrame(frame), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return drawsStarted.load() >= 1; }));
  open.set_value();
  ASSERT_TRUE(WaitUntil([&] { return renderer_->presentedFrameCount() >= 1; }));
  const Screenshot shot = x_->capture(window_);
  EXPECT_COLOR_AT(shot, 80, 80, ExpectedRgb({41, 240, 118}, YCbCrMatrix::kITU_R_709_2, false));
  EXPECT_EQ(renderer_->supersededFrameCount(), 9);
  EXPECT_EQ(renderer_->presentedFrameCount(), 1);

  show(SolidFrame(128, 128, 128));
  EXPECT_EQ(renderer_->presentedFrameCount(), 2);
  EXPECT_EQ(renderer_->supersededFrameCount(), 9);
  std::lock_guard<std::mutex> lock(presentedMutex);
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[0], newest.get());
  renderer_->setPresentedHook({});
}

// A view taken from its stream while one frame is being drawn and another
// waits: the call returns once the first is presented, and the second never is.
TEST_P(X11VideoRendererTest, DroppingUndrawnFramesWaitsForTheDrawUnderWayAndForgetsTheRest) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> drawing{false};
  renderer_->setPresentedHook([&](const IVideoFrame&) {
    drawing = true;
    gate.wait();
  });
  ASSERT_EQ(renderer_->renderFrame(SolidFrame(41, 240, 118)), 0);
  ASSERT_TRUE(WaitUntil([&] { return drawing.load(); }));
  ASSERT_EQ(renderer_->renderFrame(SolidFrame(128, 128, 128)), 0);
  std::atomic<bool> returned{false};
  int64_t presentedAtReturn = -1;
  std::thread detacher([&] {
    renderer_->dropUndrawnFrames();
    presentedAtReturn = renderer_->presentedFrameCount();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load()) << "returned while a draw was under way";
  open.set_value();
  detacher.join();
  EXPECT_EQ(presentedAtReturn, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(renderer_->presentedFrameCount(), 1) << "a frame given before the call was presented after it";
  renderer_->setPresentedHook({});
  show(SolidFrame(128, 128, 128));
  EXPECT_EQ(renderer_->presentedFrameCount(), 2) << "frames given afterwards are drawn";
}

// A renderer may draw only what changed since its last picture; what it
// shows must still be the newest picture whole: after rows change (written
// into the same buffer, as a producer that reuses its buffers does), after
// they change back, and after something covered the window. Unscaled and
// scaled, planar and bi-planar.
TEST_P(X11VideoRendererTest, ChangedRowsAndUncoveredPartsShowTheNewestPicture) {
  struct Case {
    const char* name;
    int size;
    uint32_t format;
  };
  const Case cases[] = {{"I420 unscaled", kView, internal::kPixelFormatY420},
                        {"I420 scaled", 64, internal::kPixelFormatY420},
                        {"NV12 full range unscaled", kView, internal::kPixelFormat420f},
                        {"NV12 video range scaled", 64, internal::kPixelFormat420v}};
  constexpr int kGrey = 128;
  constexpr int kBright = 235;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelBufferRef buffer;
    ASSERT_EQ(PixelBuffer::Create(c.size, c.size, c.format, buffer), internal::kPixelBufferSuccess);
    const bool fullRange = internal::GetPixelFormatInfo(c.format).fullRange;
    const auto shade = [&](int luma) {
      const int v = fullRange ? luma : static_cast<int>(std::lround((luma - 16) * 255.0 / 219.0));
      return Rgb{v, v, v};
    };
    const auto lumaRows = [&](int top, int bottom, int luma) {
      for (int y = top; y < bottom; ++y) {
        std::fill_n(buffer->baseAddressOfPlane(0) + y * buffer->bytesPerRowOfPlane(0), c.size, luma);
      }
    };
    lumaRows(0, c.size, kGrey);
    for (int plane = 1; plane < buffer->planeCount(); ++plane) {
      for (int y = 0; y < buffer->heightOfPlane(plane); ++y) {
        std::fill_n(buffer->baseAddressOfPlane(plane) + y * buffer->bytesPerRowOfPlane(plane),
                    buffer->bytesPerRowOfPlane(plane), 128);
      }
    }
    const std::shared_ptr<IVideoFrame> frame = CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0);
    // View rows 20, 60 and 140: above, inside and below the band of rows
    // (a quarter to half of the picture).
    const auto expectRows = [&](const Screenshot& shot, int upper, int band, int lower) {
      EXPECT_COLOR_AT(shot, 80, 20, shade(upper));
      EXPECT_COLOR_AT(shot, 80, 60, shade(band));
      EXPECT_COLOR_AT(shot, 80, 140, shade(lower));
    };
    expectRows(show(frame), kGrey, kGrey, kGrey);
    lumaRows(c.size / 4, c.size / 2, kBright);
    expectRows(show(frame), kGrey, kBright, kGrey);
    lumaRows(c.size / 4, c.size / 2, kGrey);
    expectRows(show(frame), kGrey, kGrey, kGrey);
    const Window cover = x_->createWindowAt(0, 0, kView, kView, kMagenta, true);
    x_->destroyWindow(cover);
    expectRows(show(frame), kGrey, kGrey, kGrey);
  }
}

TEST_P(X11VideoRendererTest, ClearShowsBlackAndKeepsTheLastSize) {
  show(QuadrantBufferFrame(64, 32));
  renderer_->clear();
  EXPECT_TRUE(WaitUntil([&] {
    const Screenshot shot = x_->capture(window_);
    return Near(shot.at(20, 80), kBlack) && Near(shot.at(140, 80), kBlack);
  }));
  EXPECT_EQ(renderer_->getWidth(), 64);
  EXPECT_EQ(renderer_->getHeight(), 32);
  EXPECT_EQ(renderer_->presentedFrameCount(), 1) << "black is not a presented frame";
}

TEST_P(X11VideoRendererTest, ChildWindowTakesNoInputAndFollowsTheParent) {
  const Window child = renderer_->childWindow();
  ASSERT_NE(child, 0u);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(x_->display(), child, &root, &parent, &children, &count));
  if (children != nullptr) XFree(children);
  EXPECT_EQ(parent, window_);
  int rectangles = -1;
  int ordering = 0;
  XRectangle* input = XShapeGetRectangles(x_->display(), child, ShapeInput, &rectangles, &ordering);
  if (input != nullptr) XFree(input);
  EXPECT_EQ(rectangles, 0) << "an empty input region lets clicks through to the application";

  x_->resizeWindow(window_, 240, 120);
  renderer_->setScaleMode(VideoScaleMode::Fill);
  const Screenshot shot = show(QuadrantBufferFrame(64, 32));
  ASSERT_EQ(shot.width(), 240);
  EXPECT_COLOR_AT(shot, 2, 2, kRed);
  EXPECT_COLOR_AT(shot, 237, 117, kWhite);
}

TEST_P(X11VideoRendererTest, BindingLifecycle) {
  const auto unbound = MakeRenderer(GetParam());
  EXPECT_EQ(unbound->renderFrame(SolidFrame(128, 128, 128)), -1);
  EXPECT_EQ(unbound->initialize(nullptr), -1);
  NativeX11View missing{x_->display(), 0x7fffff};
  EXPECT_EQ(unbound->initialize(&missing), -4);
  EXPECT_FALSE(unbound->isReady());
  EXPECT_EQ(unbound->childWindow(), 0u);

  const unsigned long child = renderer_->childWindow();
  EXPECT_EQ(renderer_->initialize(&view_), 0) << "already bound";
  EXPECT_EQ(renderer_->childWindow(), child);
  EXPECT_EQ(renderer_->renderFrame(nullptr), -1);

  renderer_->release();
  EXPECT_FALSE(renderer_->isInitialized());
  EXPECT_EQ(renderer_->renderFrame(SolidFrame(128, 128, 128)), -1);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(x_->display(), window_, &root, &parent, &children, &count));
  if (children != nullptr) XFree(children);
  EXPECT_EQ(count, 0u) << "the child window is gone";
  renderer_->release();  // twice is harmless

  ASSERT_EQ(renderer_->initialize(&view_), 0);
  const Screenshot shot = show(QuadrantBufferFrame(64, 64));
  EXPECT_COLOR_AT(shot, 40, 40, kRed);
}

TEST_P(X11VideoRendererTest, UndrawableFramesAreDroppedWithoutHarm) {
  // A texture frame offers no planes and no I420 copy.
  auto texture = std::make_shared<VideoFrameImpl>(static_cast<VideoFrameType>(8), 64, 64, 0, 0);
  ASSERT_EQ(renderer_->renderFrame(texture), 0);
  EXPECT_TRUE(WaitUntil([&] { return renderer_->failedFrameCount() == 1; }));
  show(QuadrantBufferFrame(64, 64));
  EXPECT_EQ(renderer_->presentedFrameCount(), 1);

  // The application destroys its window while the renderer is bound.
  x_->destroyWindow(window_);
  window_ = 0;
  ASSERT_EQ(renderer_->renderFrame(QuadrantBufferFrame(64, 64)), 0);
  EXPECT_TRUE(WaitUntil([&] { return renderer_->failedFrameCount() == 2; }));
  EXPECT_EQ(renderer_->presentedFrameCount(), 1);
  renderer_->release();
}

// The choice on real servers. Xvfb's GLX always rasterises on the CPU, so
// the software renderer is chosen with or without GLX, the application's
// "metal" included (a server without GLX still gets a picture), unless OpenGL
// on any rasteriser is asked for ("opengl": OpenGL with GLX, none without).
// Each display and setting is decided, and logged, once.
TEST(VideoRendererChoiceOnX11Test, SoftwareOpenGlAndNoGlxGetTheSoftwareRenderer) {
  test::LogCapture log;
  XvfbDisplay withGlx(320, 240);
  XvfbDisplay withoutGlx(320, 240, {"-extension", "GLX"});
  // These servers may have the display names of servers an earlier test
  // here had, with or without GLX.
  internal::ForgetRendererChoicesForTesting();
  ASSERT_TRUE(withGlx.ok()) << withGlx.error();
  ASSERT_TRUE(withoutGlx.ok()) << withoutGlx.error();
  const internal::GlxRenderer glx = internal::GlxRendererOfDisplay(withGlx.display());
  EXPECT_TRUE(glx.offered);
  EXPECT_TRUE(glx.context);
  EXPECT_TRUE(glx.direct);
  EXPECT_TRUE(glx.softwareRasterizer) << glx.name;
  EXPECT_NE(glx.name.find("llvmpipe"), std::string::npos) << glx.name;
  EXPECT_FALSE(internal::GlxRendererOfDisplay(withoutGlx.display()).offered);
  struct Case {
    const char* setting;  // null: unset
    bool glx;
    const char* made;  // "gl", "software" or "" for none
  };
  const Case cases[] = {
      {nullptr, true, "software"},         {nullptr, false, "software"}, {"metal", true, "software"},
      {"metal", false, "software"},        {"opengl", true, "gl"},        {"opengl", false, ""},
      {"avsamplelayer", true, "software"}, {"other", false, "software"},  {"metal", true, "software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.glx ? " with GLX" : " without GLX"));
    if (c.setting != nullptr) {
      setenv(internal::kRendererEnvironmentVariable, c.setting, 1);
    } else {
      unsetenv(internal::kRendererEnvironmentVariable);
    }
    XvfbDisplay& x = c.glx ? withGlx : withoutGlx;
    std::unique_ptr<IVideoRenderer> renderer = createPreferredVideoRendererFor(x.display());
    const char* made = !renderer ? ""
                       : dynamic_cast<GlVideoRenderer*>(renderer.get()) != nullptr ? "gl"
                                                                                  : "software";
    EXPECT_STREQ(made, c.made);
    if (!renderer) continue;
    // What was chosen also draws there.
    const Window window = x.createWindow(64, 64);
    NativeX11View view{x.display(), window};
    ASSERT_EQ(renderer->initialize(&view), 0);
    const int64_t before = renderer->presentedFrameCount();
    ASSERT_EQ(renderer->renderFrame(QuadrantBufferFrame(64, 64)), 0);
    EXPECT_TRUE(WaitUntil([&] { return renderer->presentedFrameCount() > before; }));
    EXPECT_COLOR_AT(x.capture(window), 16, 16, kRed);
    renderer.reset();
    x.destroyWindow(window);
  }
  unsetenv(internal::kRendererEnvironmentVariable);
  EXPECT_EQ(log.count("ORVAN_RENDERER=metal asks for the GPU renderer, but OpenGL is rasterised by the CPU"), 1)
      << log.text();
}

}  // namespace
}  // namespace orvan
