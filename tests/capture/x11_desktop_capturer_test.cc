// The X11 desktop capturer against an Xvfb server with content the test drew.
#include "platform/linux/x11_desktop_capturer.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None) clash with it.
#include <X11/Xatom.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform_factories.h"
#include "streaming/video_source_factory.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::internal {
namespace {

using test::Rgb;
using test::WaitUntil;
using test::XvfbDisplay;

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 200;

// Every screen pixel different from its neighbours, so an offset of one
// pixel shows.
Rgb ScreenPattern(int x, int y) { return {(x * 7) & 255, (y * 5) & 255, (x + y) & 255}; }
Rgb WindowPattern(int x, int y) { return {200, (x * 3) & 255, (y * 3) & 255}; }

// Collects the frames a capturer delivers.
class FrameLog {
 public:
  IDesktopCapturer::FrameCallback callback() {
    return [this](const std::shared_ptr<IVideoFrame>& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::shared_ptr<IVideoFrame> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.empty() ? nullptr : frames_.back();
  }
  // Waits for a frame after the first `after` ones.
  std::shared_ptr<IVideoFrame> next(size_t after) {
    if (!WaitUntil([&] { return count() > after; })) return nullptr;
    return last();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<IVideoFrame>> frames_;
};

Rgb BgraAt(const IVideoFrame& frame, int x, int y) {
  const uint8_t* p = frame.dataY() + static_cast<size_t>(y) * frame.strideY() + x * 4;
  return {p[2], p[1], p[0]};
}

// The count of pixels of a BGRA frame that differ from `expected`; the first
// few are described in `where`.
int Mismatches(const IVideoFrame& frame, const std::function<Rgb(int, int)>& expected, std::string* where) {
  int mismatches = 0;
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      const Rgb got = BgraAt(frame, x, y);
      const Rgb want = expected(x, y);
      if (got.r == want.r && got.g == want.g && got.b == want.b) continue;
      if (++mismatches <= 3) {
        *where += "(" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(got.r) + "/" +
                  std::to_string(got.g) + "/" + std::to_string(got.b) + " want " + std::to_string(want.r) + "/" +
                  std::to_string(want.g) + "/" + std::to_string(want.b) + "; ";
      }
    }
  }
  return mismatches;
}

// The luma BT.709 video range gives a colour.
int Luma(Rgb c) {
  return static_cast<int>(std::lround(16 + (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) * 219.0 / 255.0));
}

class X11DesktopCapturerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new XvfbDisplay(kScreenWidth, kScreenHeight);
    if (!x_->ok()) return;
    background_ = x_->createWindowAt(0, 0, kScreenWidth, kScreenHeight, {0, 0, 0});
    x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_->ok()) << x_->error();
    // Windows of earlier tests left the background's own colour behind.
    x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
    // Park the pointer in a corner, outside every area the tests capture.
    movePointer(kScreenWidth - 1, kScreenHeight - 1);
  }

  static void movePointer(int x, int y) {
    XWarpPointer(x_->display(), None, DefaultRootWindow(x_->display()), 0, 0, 0, 0, x, y);
    XSync(x_->display(), False);
  }

  std::unique_ptr<X11DesktopCapturer> makeCapturer(const DesktopCaptureConfig& config) {
    auto capturer = X11DesktopCapturer::Create(x_->name());
    if (!capturer) return nullptr;
    EXPECT_EQ(capturer->initialize(config), 0);
    return capturer;
  }

  // A capturer of screen 0 started with `config`, its frames going to
  // `frames`; null when it did not start.
  std::unique_ptr<X11DesktopCapturer> startScreen(const DesktopCaptureConfig& config, FrameLog& frames, bool bgra) {
    auto capturer = makeCapturer(config);
    if (!capturer) return nullptr;
    capturer->setBgraFrames(bgra);
    capturer->setFrameCallback(frames.callback());
    if (capturer->selectScreen(0) != 0 || capturer->startCapture() != 0) return nullptr;
    return capturer;
  }

  static XvfbDisplay* x_;
  static Window background_;
};

XvfbDisplay* X11DesktopCapturerTest::x_ = nullptr;
Window X11DesktopCapturerTest::background_ = None;

DesktopCaptureConfig NoCursor() {
  DesktopCaptureConfig config;
  config.captureCursor = false;
  config.fps = 60;
  return config;
}

// Without the cursor, at `fps` frames a second.
DesktopCaptureConfig AtRate(int fps) {
  DesktopCaptureConfig config = NoCursor();
  config.fps = fps;
  return config;
}

TEST_F(X11DesktopCapturerTest, CapturesExactPixelsOfScreensRegionsAndWindows) {
  // Monitor "RIGHT" covers the right half; "LEFT" the rest.
  x_->setMonitor("LEFT", 0, 0, 160, kScreenHeight);
  x_->setMonitor("RIGHT", 160, 0, 160, kScreenHeight);
  // A window with its own pattern, partly covered by a solid one.
  const Window window = x_->createWindowAt(40, 30, 121, 81, {0, 0, 0});
  x_->drawPixels(window, 0, 0, 121, 81, WindowPattern);
  const Window cover = x_->createWindowAt(100, 60, 100, 100, {10, 250, 10});
  const uint32_t rightId = static_cast<uint32_t>(XInternAtom(x_->display(), "RIGHT", False));
  // Xvfb's own monitor, named after its output, covers the whole screen.
  const uint32_t wholeId = static_cast<uint32_t>(XInternAtom(x_->display(), "screen", False));
  struct Cleanup {
    XvfbDisplay* x;
    Window window;
    Window cover;
    ~Cleanup() {
      x->destroyWindow(cover);
      x->destroyWindow(window);
      x->deleteMonitor("LEFT");
      x->deleteMonitor("RIGHT");
    }
  } cleanup{x_, window, cover};

  struct Case {
    const char* name;
    bool window;
    uint32_t screenId;
    CaptureRect region;
    bool shm;
    CaptureRect expected;  // on the screen; for the window, its size
    std::function<Rgb(int, int)> pattern;  // in frame coordinates
  };
  const Case cases[] = {
      {"whole screen", false, wholeId, {}, true,
       {0, 0, kScreenWidth, kScreenHeight}, nullptr},
      {"one monitor of two", false, rightId, {}, true, {160, 0, 160, kScreenHeight}, nullptr},
      {"odd region of a monitor", false, rightId, {15, 25, 101, 61}, true, {175, 25, 101, 61}, nullptr},
      {"region cut at the monitor's edge", false, rightId, {-10, 150, 50, 100}, true, {160, 150, 40, 50}, nullptr},
      {"whole screen without MIT-SHM", false, wholeId, {}, false, {0, 0, kScreenWidth, kScreenHeight}, nullptr},
      {"window partly covered", true, 0, {}, true, {0, 0, 121, 81}, WindowPattern},
      {"window without MIT-SHM", true, 0, {}, false, {0, 0, 121, 81}, WindowPattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopCaptureConfig config = NoCursor();
    config.regionX = c.region.x;
    config.regionY = c.region.y;
    config.regionWidth = c.region.width;
    config.regionHeight = c.region.height;
    auto capturer = makeCapturer(config);
    ASSERT_NE(capturer, nullptr);
    capturer->setBgraFrames(true);
    capturer->setSharedMemoryAllowed(c.shm);
    if (c.window) {
      ASSERT_EQ(capturer->selectWindow(reinterpret_cast<void*>(window)), 0);
    } else {
      ASSERT_EQ(capturer->selectScreen(static_cast<int32_t>(c.screenId)), 0);
    }
    FrameLog frames;
    capturer->setFrameCallback(frames.callback());
    ASSERT_EQ(capturer->startCapture(), 0);
    EXPECT_EQ(capturer->usesSharedMemory(), c.shm);
    auto frame = frames.next(0);
    ASSERT_NE(frame, nullptr);
    if (c.window) {
      // Redirection lost what the cover hid; the window's owner repaints it,
      // as an application answers the exposure.
      x_->drawPixels(window, 0, 0, 121, 81, WindowPattern);
    }
    ASSERT_EQ(frame->type(), VideoFrameType::BGRA);
    ASSERT_EQ(frame->width(), c.expected.width);
    ASSERT_EQ(frame->height(), c.expected.height);
    if (!c.window) {
      EXPECT_EQ(capturer->getScreenLeft(), c.expected.x);
      EXPECT_EQ(capturer->getScreenTop(), c.expected.y);
      EXPECT_EQ(capturer->getScreenWidth(), c.expected.width);
    }
    // What the screen shows there: the background pattern, with the windows
    // drawn over it; for the window, its own pattern even where covered.
    auto expected = c.pattern ? c.pattern : [&](int fx, int fy) {
      const int sx = fx + c.expected.x;
      const int sy = fy + c.expected.y;
      if (sx >= 100 && sx < 200 && sy >= 60 && sy < 160) return Rgb{10, 250, 10};
      if (sx >= 40 && sx < 161 && sy >= 30 && sy < 111) return WindowPattern(sx - 40, sy - 30);
      return ScreenPattern(sx, sy);
    };
    std::string where;
    EXPECT_TRUE(WaitUntil([&] {
      where.clear();
      return Mismatches(*frames.last(), expected, &where) == 0;
    })) << where;
    capturer->stopCapture();
  }
}

TEST_F(X11DesktopCapturerTest, I420FramesHaveEvenSizesAndTheDrawnColours) {
  DesktopCaptureConfig config = NoCursor();
  config.regionX = 11;
  config.regionY = 13;
  config.regionWidth = 65;  // odd: the last column and row are cut off
  config.regionHeight = 33;
  FrameLog frames;
  auto capturer = startScreen(config, frames, false);
  ASSERT_NE(capturer, nullptr);
  auto frame = frames.next(0);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->type(), VideoFrameType::I420);
  EXPECT_EQ(frame->width(), 64);
  EXPECT_EQ(frame->height(), 32);
  EXPECT_EQ(capturer->getWidth(), 64);
  int worst = 0;
  for (int y = 0; y < frame->height(); ++y) {
    for (int x = 0; x < frame->width(); ++x) {
      const int got = frame->dataY()[static_cast<size_t>(y) * frame->strideY() + x];
      worst = std::max(worst, std::abs(got - Luma(ScreenPattern(x + 11, y + 13))));
    }
  }
  EXPECT_LE(worst, 2);

  // An output limit scales down, keeping the aspect.
  capturer->setOutputSize(32, 32);
  const size_t before = frames.count();
  frame = frames.next(before);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 32);
  EXPECT_EQ(frame->height(), 16);
}

TEST_F(X11DesktopCapturerTest, StillScreenGivesNoFramesAndOnlyDamageInTheAreaCounts) {
  DesktopCaptureConfig config = NoCursor();
  config.regionX = 0;
  config.regionY = 0;
  config.regionWidth = 100;
  config.regionHeight = 100;
  FrameLog frames;
  auto capturer = startScreen(config, frames, true);
  ASSERT_NE(capturer, nullptr);
  ASSERT_NE(frames.next(0), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(frames.count(), 1u) << "a still screen produced frames";

  // Drawing outside the captured area: still nothing.
  x_->fillRect(background_, 200, 150, 20, 20, {1, 2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.count(), 1u);

  // Drawing inside: one new frame with exactly the change.
  x_->fillRect(background_, 10, 20, 5, 5, {250, 0, 0});
  auto frame = frames.next(1);
  ASSERT_NE(frame, nullptr);
  const Rgb changed = BgraAt(*frame, 12, 22);
  EXPECT_EQ(changed.r, 250);
  EXPECT_EQ(changed.g, 0);
  const Rgb untouched = BgraAt(*frame, 30, 40);
  EXPECT_EQ(untouched.r, ScreenPattern(30, 40).r);
  capturer->stopCapture();
  x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
}

// A screen that changes all the time still gives at most the configured
// rate.
TEST_F(X11DesktopCapturerTest, ChangesFasterThanTheRateAreCapped) {
  FrameLog frames;
  auto capturer = startScreen(AtRate(5), frames, true);
  ASSERT_NE(capturer, nullptr);
  ASSERT_NE(frames.next(0), nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200); ++i) {
    x_->fillRect(background_, 10, 10, 8, 8, {i & 255, 0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t changed = frames.count() - 1;
  EXPECT_GE(changed, 1u);
  EXPECT_LE(static_cast<double>(changed), 5 * seconds + 1) << "over " << seconds << " s";
  capturer->stopCapture();
  x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
}

// Content that already moves when capture starts is taken as it changes: the
// first picture does not hold the next change back a whole interval (at one
// frame a second, the next change would otherwise wait for the next second).
TEST_F(X11DesktopCapturerTest, AChangeRightAfterTheFirstPictureIsTakenAtOnce) {
  FrameLog frames;
  auto capturer = startScreen(AtRate(1), frames, true);
  ASSERT_NE(capturer, nullptr);
  const auto first = frames.next(0);
  ASSERT_NE(first, nullptr);
  x_->fillRect(background_, 10, 10, 8, 8, {0, 250, 0});
  const auto second = frames.next(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(BgraAt(*second, 12, 12).g, 250);
  EXPECT_LT(second->timestampNs() - first->timestampNs(), 1'000'000'000)
      << "the change waited for the next second";
  capturer->stopCapture();
  x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
}

TEST_F(X11DesktopCapturerTest, CursorIsReportedAndDrawnAtThePointer) {
  DesktopCaptureConfig config;
  config.fps = 60;
  config.captureCursor = true;
  config.regionX = 50;
  config.regionY = 40;
  config.regionWidth = 120;
  config.regionHeight = 100;
  auto capturer = makeCapturer(config);
  ASSERT_NE(capturer, nullptr);
  capturer->setBgraFrames(true);
  capturer->setCursorSeparate(true);
  std::mutex mutex;
  std::vector<CursorUpdate> updates;
  capturer->setCursorCallback([&](const CursorUpdate& update) {
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(update);
  });
  ASSERT_EQ(capturer->selectScreen(0), 0);
  FrameLog frames;
  capturer->setFrameCallback(frames.callback());
  ASSERT_EQ(capturer->startCapture(), 0);
  ASSERT_NE(frames.next(0), nullptr);

  movePointer(110, 90);
  CursorUpdate shape;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (const CursorUpdate& u : updates) {
      if (u.visible && u.x == 60 && u.y == 50) return true;
      if (u.kind == 1) shape = u;
    }
    return false;
  }));
  ASSERT_GT(shape.width, 0);
  ASSERT_EQ(shape.image.size(), static_cast<size_t>(shape.width) * shape.height * 4);

  // The newest frame has the cursor's opaque pixels at the pointer.
  std::shared_ptr<IVideoFrame> frame;
  int checked = 0;
  ASSERT_TRUE(WaitUntil([&] {
    frame = frames.last();
    checked = 0;
    for (int cy = 0; cy < shape.height; ++cy) {
      for (int cx = 0; cx < shape.width; ++cx) {
        const uint8_t* p = &shape.image[(static_cast<size_t>(cy) * shape.width + cx) * 4];
        const int fx = 60 - shape.hotspotX + cx;
        const int fy = 50 - shape.hotspotY + cy;
        if (p[3] != 255 || fx < 0 || fy < 0 || fx >= frame->width() || fy >= frame->height()) continue;
        const Rgb got = BgraAt(*frame, fx, fy);
        if (got.b != p[0] || got.g != p[1] || got.r != p[2]) return false;
        ++checked;
      }
    }
    return checked > 0;
  }));

  // Leaving the area reports the cursor hidden.
  movePointer(5, 5);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !updates.back().visible && updates.back().x == -45;
  }));
  capturer->stopCapture();
}

TEST_F(X11DesktopCapturerTest, MonitorChangesAreFollowed) {
  x_->setMonitor("SIDE", 200, 0, 120, 100);
  const auto sideId = static_cast<int32_t>(XInternAtom(x_->display(), "SIDE", False));
  auto capturer = makeCapturer(NoCursor());
  ASSERT_NE(capturer, nullptr);
  ASSERT_EQ(capturer->selectScreen(sideId), 0);
  FrameLog frames;
  std::atomic<int> errors{0};
  std::atomic<int> lastError{0};
  capturer->setFrameCallback(frames.callback());
  capturer->setErrorCallback([&](VideoSourceError error, const std::string&) {
    lastError = error;
    ++errors;
  });
  ASSERT_EQ(capturer->startCapture(), 0);
  auto frame = frames.next(0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 120);

  // Resized: frames of the new size.
  x_->setMonitor("SIDE", 200, 0, 100, 80);
  ASSERT_TRUE(WaitUntil([&] {
    auto latest = frames.last();
    return latest->width() == 100 && latest->height() == 80;
  }));
  EXPECT_EQ(capturer->getScreenWidth(), 100);

  // Added: listed.
  x_->setMonitor("EXTRA", 0, 100, 100, 100);
  const auto extraId = static_cast<uint32_t>(XInternAtom(x_->display(), "EXTRA", False));
  bool listed = false;
  for (const ScreenInfo& s : capturer->getAvailableScreens()) listed = listed || s.id == extraId;
  EXPECT_TRUE(listed);

  // Removed: capture ends with an error.
  x_->deleteMonitor("SIDE");
  ASSERT_TRUE(WaitUntil([&] { return errors > 0; }));
  EXPECT_EQ(lastError, VIDEO_SOURCE_ERROR_CAPTURE_FAILED);
  EXPECT_FALSE(capturer->isCapturing());
  x_->deleteMonitor("EXTRA");
}

TEST_F(X11DesktopCapturerTest, ExcludedProcessWindowsShowWhatTheyCover) {
  const Window secret = x_->createWindowAt(30, 20, 60, 50, {90, 90, 90});
  const long pid = 777;
  XChangeProperty(x_->display(), secret, XInternAtom(x_->display(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(x_->display(), False);
  DesktopCaptureConfig config = NoCursor();
  config.excludedProcessId = 778;  // no windows: refused, not captured unfiltered
  auto refused = makeCapturer(config);
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->selectScreen(0), 0);
  EXPECT_EQ(refused->startCapture(), -3);

  config.excludedProcessId = 777;
  FrameLog frames;
  auto capturer = startScreen(config, frames, true);
  ASSERT_NE(capturer, nullptr);
  ASSERT_NE(frames.next(0), nullptr);
  // Pixels covered before the capture began exist nowhere until their
  // window draws them again (applications do on exposure; the privacy
  // shield keeps windows redirected before it covers them).
  x_->drawPixels(background_, 0, 0, kScreenWidth, kScreenHeight, ScreenPattern);
  std::string where;
  EXPECT_TRUE(WaitUntil([&] { return Mismatches(*frames.last(), ScreenPattern, &where) == 0; })) << where;

  // What changes under the window shows; the screen itself still shows the window.
  x_->fillRect(background_, 40, 30, 10, 10, {255, 255, 0});
  EXPECT_TRUE(WaitUntil([&] {
    const Rgb under = BgraAt(*frames.last(), 45, 35);
    return under.r == 255 && under.g == 255 && under.b == 0;
  }));
  const orvan::test::Screenshot screen = x_->capture(DefaultRootWindow(x_->display()));
  EXPECT_EQ(screen.at(45, 35).r, 90);

  // Moved: still left out at its new place.
  XMoveWindow(x_->display(), secret, 150, 100);
  XSync(x_->display(), False);
  EXPECT_TRUE(WaitUntil([&] {
    const Rgb moved = BgraAt(*frames.last(), 160, 110);
    const Rgb want = ScreenPattern(160, 110);
    return moved.r == want.r && moved.g == want.g && moved.b == want.b;
  }));
  capturer->stopCapture();
  x_->destroyWindow(secret);
}

TEST(X11DesktopCapturerWithoutCompositeTest, ExcludedProcessWindowsGoOutBlack) {
  XvfbDisplay x(160, 120, {"-extension", "Composite"});
  ASSERT_TRUE(x.ok()) << x.error();
  const Window background = x.createWindowAt(0, 0, 160, 120, {0, 0, 255});
  const Window secret = x.createWindowAt(30, 20, 60, 50, {90, 90, 90});
  const long pid = 777;
  XChangeProperty(x.display(), secret, XInternAtom(x.display(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(x.display(), False);
  auto capturer = X11DesktopCapturer::Create(x.name());
  ASSERT_NE(capturer, nullptr);
  DesktopCaptureConfig config;
  config.captureCursor = false;
  config.excludedProcessId = 777;
  ASSERT_EQ(capturer->initialize(config), 0);
  FrameLog frames;
  capturer->setBgraFrames(true);
  capturer->setFrameCallback(frames.callback());
  ASSERT_EQ(capturer->selectScreen(0), 0);
  ASSERT_EQ(capturer->startCapture(), 0);
  auto frame = frames.next(0);
  ASSERT_NE(frame, nullptr);
  const Rgb covered = BgraAt(*frame, 40, 30);
  const Rgb beside = BgraAt(*frame, 10, 10);
  EXPECT_EQ(covered.r + covered.g + covered.b, 0);
  EXPECT_EQ(beside.b, 255);
  capturer->stopCapture();
  x.destroyWindow(secret);
  x.destroyWindow(background);
}

TEST_F(X11DesktopCapturerTest, FactoryMakesScreenSourcesOnDisplayOnly) {
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(createPlatformDesktopCapturer(), nullptr);

  setenv("DISPLAY", x_->name().c_str(), 1);
  VideoSourceConfig config;
  config.type = VIDEO_SOURCE_SCREEN;
  config.regionWidth = 64;
  config.regionHeight = 48;
  auto source = VideoSourceFactory::create(config);
  ASSERT_NE(source, nullptr);
  FrameLog frames;
  source->setFrameCallback(frames.callback());
  ASSERT_EQ(source->start(), 0);
  auto frame = frames.next(0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 64);
  EXPECT_EQ(frame->height(), 48);
  EXPECT_EQ(source->getWidth(), 64);
  source->release();
  if (saved != nullptr) {
    setenv("DISPLAY", previous.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST_F(X11DesktopCapturerTest, WindowThatIsGoneFailsOrEndsCapture) {
  auto capturer = makeCapturer(NoCursor());
  ASSERT_NE(capturer, nullptr);
  ASSERT_EQ(capturer->selectWindow(reinterpret_cast<void*>(0x7fffff)), 0);
  EXPECT_EQ(capturer->startCapture(), -3);
  EXPECT_FALSE(capturer->isCapturing());

  const Window window = x_->createWindowAt(10, 10, 80, 60, {9, 9, 9});
  ASSERT_EQ(capturer->selectWindow(reinterpret_cast<void*>(window)), 0);
  std::atomic<int> errors{0};
  FrameLog frames;
  capturer->setFrameCallback(frames.callback());
  capturer->setErrorCallback([&](VideoSourceError, const std::string&) { ++errors; });
  ASSERT_EQ(capturer->startCapture(), 0);
  ASSERT_NE(frames.next(0), nullptr);
  x_->destroyWindow(window);
  EXPECT_TRUE(WaitUntil([&] { return errors == 1; }));
  EXPECT_FALSE(capturer->isCapturing());
}

// A new output size restarts the capture; when the restart cannot capture
// (the window is no longer shown), that is reported like any other end.
TEST_F(X11DesktopCapturerTest, ARestartThatCannotCaptureIsReported) {
  auto capturer = makeCapturer(NoCursor());
  ASSERT_NE(capturer, nullptr);
  const Window window = x_->createWindowAt(10, 10, 80, 60, {9, 9, 9});
  ASSERT_EQ(capturer->selectWindow(reinterpret_cast<void*>(window)), 0);
  std::mutex mutex;
  std::vector<VideoSourceError> errors;
  FrameLog frames;
  capturer->setFrameCallback(frames.callback());
  capturer->setErrorCallback([&](VideoSourceError error, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(error);
  });
  ASSERT_EQ(capturer->startCapture(), 0);
  ASSERT_NE(frames.next(0), nullptr);

  XUnmapWindow(x_->display(), window);
  XSync(x_->display(), False);
  capturer->setOutputSize(40, 30);
  EXPECT_FALSE(capturer->isCapturing());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(errors, std::vector<VideoSourceError>{VIDEO_SOURCE_ERROR_START_FAILED});
  x_->destroyWindow(window);
}

int ScreenSaverState(Display* display) {
  XScreenSaverInfo info{};
  XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info);
  return info.state;
}

TEST(X11DesktopCapturerServerTest, ScreenSaverStaysOffWhileCapturing) {
  XvfbDisplay x(64, 64);
  ASSERT_TRUE(x.ok()) << x.error();
  XSetScreenSaver(x.display(), 1, 0, PreferBlanking, AllowExposures);  // after 1 s idle
  XSync(x.display(), False);
  auto capturer = X11DesktopCapturer::Create(x.name());
  ASSERT_NE(capturer, nullptr);
  ASSERT_EQ(capturer->initialize(DesktopCaptureConfig{}), 0);
  ASSERT_EQ(capturer->selectScreen(0), 0);
  ASSERT_EQ(capturer->startCapture(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ScreenSaverState(x.display()), ScreenSaverOff);
  capturer->stopCapture();
  EXPECT_TRUE(WaitUntil([&] { return ScreenSaverState(x.display()) == ScreenSaverOn; }));
}

TEST(X11DesktopCapturerServerTest, ServerGoingAwayEndsCaptureNotTheProcess) {
  XvfbDisplay x(64, 64);
  ASSERT_TRUE(x.ok()) << x.error();
  auto capturer = X11DesktopCapturer::Create(x.name());
  ASSERT_NE(capturer, nullptr);
  ASSERT_EQ(capturer->initialize(DesktopCaptureConfig{}), 0);
  ASSERT_EQ(capturer->selectScreen(0), 0);
  std::atomic<int> errors{0};
  FrameLog frames;
  capturer->setFrameCallback(frames.callback());
  capturer->setErrorCallback([&](VideoSourceError, const std::string&) { ++errors; });
  ASSERT_EQ(capturer->startCapture(), 0);
  ASSERT_NE(frames.next(0), nullptr);
  x.stopServer();
  EXPECT_TRUE(WaitUntil([&] { return errors == 1; }));
  EXPECT_FALSE(capturer->isCapturing());
  capturer.reset();  // its own connections are dead too: closing them must not end the process
}

}  // namespace
}  // namespace orvan::internal
