// The desktop video source's life cycle and frame routing, over the pattern
// capturer.
#include "streaming/video_source_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pattern_desktop_capturer.h"
#include "streaming/video_source_factory.h"
#include "support/wait_until.h"

namespace orvan::internal {
namespace {

using test::WaitUntil;

VideoSourceConfig ScreenConfig() {
  VideoSourceConfig config;
  config.type = VIDEO_SOURCE_SCREEN;
  config.width = 320;
  config.height = 180;
  config.fps = 60;
  return config;
}

DesktopVideoSource::CapturerMaker PatternMaker() {
  return [] { return std::make_unique<PatternDesktopCapturer>(); };
}

TEST(DesktopVideoSourceTest, FramesReachCallbackAndObserverThroughPauseAndResume) {
  DesktopVideoSource source(PatternMaker());
  std::vector<VideoSourceState> states;
  std::mutex statesMutex;
  source.setStateCallback([&](VideoSourceState state) {
    std::lock_guard<std::mutex> lock(statesMutex);
    states.push_back(state);
  });
  std::atomic<int> frames{0};
  std::atomic<int> observed{0};
  std::atomic<int64_t> lastTimestamp{0};
  std::atomic<bool> timestampsIncrease{true};
  source.setFrameCallback([&](const std::shared_ptr<IVideoFrame>& frame) {
    if (frame->width() != 320 || frame->height() != 180 || frame->type() != VideoFrameType::I420) return;
    if (frame->timestampNs() <= lastTimestamp.exchange(frame->timestampNs())) timestampsIncrease = false;
    ++frames;
  });
  source.setFrameObserver([&](const std::shared_ptr<IVideoFrame>&) { ++observed; });

  ASSERT_EQ(source.initialize(ScreenConfig()), 0);
  EXPECT_EQ(source.getType(), VIDEO_SOURCE_SCREEN);
  EXPECT_EQ(source.pause(), -1);  // not running
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(source.start(), -1);  // already running
  ASSERT_TRUE(WaitUntil([&] { return frames >= 3 && observed >= 3; }));
  ASSERT_EQ(source.pause(), 0);
  // The capturer was stopped, which dropped its callbacks; resuming must
  // deliver again.
  const int beforeResume = frames;
  ASSERT_EQ(source.resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return frames >= beforeResume + 3; }));
  EXPECT_TRUE(timestampsIncrease);
  ASSERT_EQ(source.stop(), 0);
  EXPECT_EQ(source.getState(), VIDEO_SOURCE_INITIALIZED);

  std::lock_guard<std::mutex> lock(statesMutex);
  EXPECT_EQ(states, (std::vector<VideoSourceState>{VIDEO_SOURCE_INITIALIZED, VIDEO_SOURCE_RUNNING, VIDEO_SOURCE_PAUSED,
                                                   VIDEO_SOURCE_RUNNING, VIDEO_SOURCE_INITIALIZED}));
}

TEST(DesktopVideoSourceTest, ReleaseDropsCallbacksAndNotifiesNothing) {
  DesktopVideoSource source(PatternMaker());
  std::atomic<int> notifications{0};
  ASSERT_EQ(source.initialize(ScreenConfig()), 0);
  source.setStateCallback([&](VideoSourceState) { ++notifications; });
  ASSERT_EQ(source.start(), 0);
  EXPECT_EQ(notifications, 1);
  source.release();
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(source.getState(), VIDEO_SOURCE_IDLE);
  EXPECT_FALSE(source.isInitialized());
}

TEST(DesktopVideoSourceTest, InitializeFailures) {
  struct Case {
    const char* name;
    int32_t type;
    bool haveCapturer;
    int32_t expected;
  };
  const Case cases[] = {
      {"camera type on a desktop source", VIDEO_SOURCE_CAMERA, true, -2},
      {"no capturer on this machine", VIDEO_SOURCE_SCREEN, false, -1},
      {"window the capturer refuses", VIDEO_SOURCE_WINDOW, true, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopVideoSource source(c.haveCapturer ? PatternMaker() : DesktopVideoSource::CapturerMaker{});
    VideoSourceConfig config = ScreenConfig();
    config.type = c.type;
    EXPECT_EQ(source.initialize(config), c.expected);
    EXPECT_EQ(source.getState(), VIDEO_SOURCE_IDLE);
    EXPECT_EQ(source.start(), -1);
  }
}

TEST(VideoSourceFactoryTest, RefusesTypesItCannotMake) {
  for (int32_t type : {int32_t{VIDEO_SOURCE_BITMAP}, 7}) {
    VideoSourceConfig config;
    config.type = type;
    EXPECT_EQ(VideoSourceFactory::create(config), nullptr) << type;
  }
  EXPECT_STREQ(VideoSourceTypeName(7), "UNKNOWN");
  EXPECT_STREQ(VideoSourceStateName(VIDEO_SOURCE_PAUSED), "PAUSED");
}

}  // namespace
}  // namespace orvan::internal
