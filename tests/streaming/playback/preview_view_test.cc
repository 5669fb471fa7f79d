// A pulled stream drawn into a window on an Xvfb server of the test's own,
// once with each renderer: the screen shows the source's pictures (their
// painted frame numbers read back from the window) in order, a paused player
// keeps its picture, and a stopped one takes its picture away; the preview
// player alone draws mirrored and counts what was presented; the player
// class draws into its render view the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_pull_player.h"
#include "internal/video_frame.h"
#include "orvan/video_renderer.h"
#include "streaming/playback/preview_player.h"
#include "streaming/playback/test_media.h"
#include "support/temp_dir.h"
#include "support/time_code.h"
#include "support/wait_until.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

// The test media's picture size; the window matches it, so the picture is
// drawn one to one.
constexpr int kWidth = 800;
constexpr int kHeight = 128;
// The picture's grey (luma 128) as a video-range renderer shows it.
constexpr int kGrey = 130;
constexpr int kGreyTolerance = 10;
// Ceilings for a loaded machine; conditions end the waits.
constexpr auto kWait = 40s;

int Luma(const Screenshot& shot, int x, int y) {
  const Rgb c = shot.at(x, y);
  return (c.r + c.g + c.b) / 3;
}

int ScreenNumber(const Screenshot& shot) {
  if (shot.width() != kWidth || shot.height() != kHeight) return -1;
  return TimeCode::read([&](int x, int y) { return Luma(shot, x, y); });
}

class PreviewViewTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(MakeTestFile(dir_.file("clip.mp4"), 8.0), "");
    x_ = std::make_unique<XvfbDisplay>(1024, 256);
    ASSERT_TRUE(x_->ok()) << x_->error();
    setenv("ORVAN_RENDERER", GetParam(), 1);
    window_ = x_->createWindow(kWidth, kHeight);
    // The renderer talks to the server on a connection of its own: Xlib
    // connections are not shared between threads.
    viewDisplay_ = XOpenDisplay(x_->name().c_str());
    ASSERT_NE(viewDisplay_, nullptr);
    view_.display = viewDisplay_;
    view_.window = window_;
  }
  void TearDown() override {
    if (player_) player_->release();
    player_.reset();
    if (viewDisplay_ != nullptr) XCloseDisplay(viewDisplay_);
    unsetenv("ORVAN_RENDERER");
  }

  // Frame numbers the window shows, each new one once, until `count` are seen
  // or `limit` passes.
  std::vector<int> watchNumbers(size_t count, std::chrono::milliseconds limit) {
    std::vector<int> seen;
    WaitUntil(
        [&] {
          const int number = ScreenNumber(x_->capture(window_));
          if (number >= 0 && (seen.empty() || seen.back() != number)) seen.push_back(number);
          return seen.size() >= count;
        },
        limit);
    return seen;
  }

  // Neither the picture nor its grey stays in the window.
  void expectPictureGone() {
    Rgb left;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Screenshot after = x_->capture(window_);
          if (after.empty()) return false;
          left = after.at(4, 4);
          return ScreenNumber(after) < 0 && std::abs(Luma(after, 4, 4) - kGrey) > kGreyTolerance;
        },
        kWait))
        << "the picture stayed after stop: (" << left.r << "," << left.g << "," << left.b << ")";
  }

  TempDir dir_;
  std::unique_ptr<XvfbDisplay> x_;
  Window window_ = 0;
  Display* viewDisplay_ = nullptr;
  NativeX11View view_;
  RecordingListener listener_;
  std::unique_ptr<IPullPlayer> player_;
};

INSTANTIATE_TEST_SUITE_P(BothRenderers, PreviewViewTest, ::testing::Values("opengl", "avsamplelayer"),
                         [](const auto& info) { return std::string(info.param) == "opengl" ? "OpenGl" : "Software"; });

TEST_P(PreviewViewTest, PulledPicturesReachTheViewInOrderPauseHoldsThemAndStopTakesThemAway) {
  player_ = IPullPlayer::create();
  ASSERT_EQ(player_->initialize({}), 0);
  player_->setPullListener(&listener_);
  ASSERT_EQ(player_->startPull(dir_.file("clip.mp4"), &view_), 0);

  // The screen follows the source: its painted numbers, in order.
  const std::vector<int> shown = watchNumbers(10, kWait);
  ASSERT_GE(shown.size(), 10u) << "the window did not show the pictures";
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << "picture " << i;
  {
    std::lock_guard<std::mutex> lock(listener_.mutex_);
    std::vector<int> decoded;
    for (const auto& f : listener_.frames) decoded.push_back(f.number);
    for (const int n : shown) {
      EXPECT_NE(std::find(decoded.begin(), decoded.end(), n), decoded.end()) << n << " was never decoded";
    }
  }
  const Screenshot shot = x_->capture(window_);
  EXPECT_NEAR(Luma(shot, 4, 4), kGrey, kGreyTolerance) << "the picture's grey, not the window's background";

  // Paused: the picture stays.
  player_->setPaused(true);
  ASSERT_TRUE(WaitUntil([&] { return player_->isPaused(); }, kWait));
  std::this_thread::sleep_for(300ms);  // a frame already on its way lands
  const int held = ScreenNumber(x_->capture(window_));
  EXPECT_GE(held, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ScreenNumber(x_->capture(window_)), held) << "a paused player keeps its picture";
  player_->setPaused(false);
  const std::vector<int> resumed = watchNumbers(2, kWait);
  ASSERT_EQ(resumed.size(), 2u) << "playback did not resume on screen";
  EXPECT_GT(resumed.back(), held);

  // Stopped: the picture leaves the view (the renderer clears it and lets the
  // window go when the player lets its view go).
  player_->stopPull();
  expectPictureGone();
}

// The preview player on its own: bound to the view, it draws what it is
// given as the renderer shows it (mirrored here), and counts what the
// renderer presented.
TEST_P(PreviewViewTest, PreviewPlayerDrawsMirroredAndCountsPresentedFrames) {
  auto preview = createPreviewPlayer();
  PreviewPlayerConfig config;
  config.view = &view_;
  config.enableAudio = false;
  config.mirror = true;
  ASSERT_EQ(preview->initialize(config), 0);
  EXPECT_TRUE(preview->isMirror()) << "the renderer's answer";
  EXPECT_EQ(preview->getScaleMode(), 0);
  ASSERT_EQ(preview->start(), 0);

  // Left half white, right half black (video range).
  std::vector<uint8_t> y(kWidth * kHeight), uv(kWidth / 2 * kHeight / 2, 128);
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) y[row * kWidth + col] = col < kWidth / 2 ? 235 : 16;
  }
  const auto frame = VideoFrameFactory::createI420Frame(kWidth, kHeight, y.data(), kWidth, uv.data(), kWidth / 2,
                                                       uv.data(), kWidth / 2, 0, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        preview->renderVideoFrame(frame);
        std::this_thread::sleep_for(20ms);
        return preview->presentedFrameCount() >= 1;
      },
      kWait))
      << "the renderer never reported a presented frame";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Screenshot shot = x_->capture(window_);
        return !shot.empty() && Luma(shot, 40, 64) < 20 && Luma(shot, kWidth - 40, 64) > 235;
      },
      kWait))
      << "the picture is not shown mirrored";

  preview->release();
  EXPECT_EQ(preview->getState(), PreviewPlayerState::IDLE);
}

// The application's road: the player class hands its render view to the pull
// C interface, which draws into it as the C++ player does.
TEST_P(PreviewViewTest, ThePlayerClassDrawsIntoItsRenderView) {
  {
    OrvanPullPlayer player;
    ASSERT_TRUE(player.isValid());
    player.setRenderView(&view_);
    OrvanPullConfigObjc config;
    config.fullURL = dir_.file("clip.mp4");
    config.contentType = 1;
    ASSERT_TRUE(player.startWithConfig(config));
    const std::vector<int> shown = watchNumbers(5, kWait);
    ASSERT_GE(shown.size(), 5u) << "the window did not show the pictures";
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << "picture " << i;
    player.stop();
    expectPictureGone();
  }
  MainQueue::runPending();
}

}  // namespace
}  // namespace orvan::test
