// The streaming family's video sources, local preview and devices through the
// C interface, on an Xvfb server of the test's own with fake cameras: the
// camera drawn into a preview window, a window captured at its own size, the
// screen-source stop with and without the camera coming back, the window
// list, the camera selection, and the region selector's requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvan/main_queue.h"
#include "orvan/orvan_global_c.h"
#include "orvan/orvan_streaming_c.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

#include <X11/extensions/XTest.h>

namespace orvan::test {
namespace {

constexpr char kFakeCameras[] = "cam0|Front Fake|640x360|30-30;cam1|Back Fake|640x360|30-30";
constexpr auto kFrameWait = std::chrono::seconds(20);

// Frames the screen-frame callback saw.
struct FrameLog {
  std::mutex mutex;
  int frames = 0;
  int width = 0;
  int height = 0;

  static void OnFrame(void* user, const uint8_t*, int width, int height, int, int64_t) {
    auto* log = static_cast<FrameLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    ++log->frames;
    log->width = width;
    log->height = height;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

class ManagerSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    setenv("DISPLAY", x_.name().c_str(), 1);
    setenv("ORVAN_FAKE_CAMERAS", kFakeCameras, 1);
    // The shared-memory renderer: no OpenGL needed on the test's server.
    setenv("ORVAN_RENDERER", "avsamplelayer", 1);
    handle_ = orvan_streaming_create();
    ASSERT_NE(handle_, nullptr);
    OrvanStreamingEventCallbacks callbacks{&frames_, nullptr, nullptr, &FrameLog::OnFrame};
    ASSERT_EQ(orvan_streaming_set_callbacks(handle_, &callbacks), 0);
    OrvanStreamConfig config{};
    config.width = 640;
    config.height = 360;
    config.fps = 30;
    config.audio_source_type = 5;  // the application's PCM: no capture device needed
    ASSERT_EQ(orvan_streaming_update_config(handle_, &config), 0);
    ASSERT_EQ(orvan_streaming_initialize(handle_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) orvan_streaming_destroy(handle_);
    unsetenv("ORVAN_FAKE_CAMERAS");
    unsetenv("ORVAN_RENDERER");
  }

  // Whether the window shows something other than its own background.
  bool drawnInto(Window window) {
    const Screenshot shot = x_.capture(window);
    if (shot.empty()) return false;
    const Rgb middle = shot.at(shot.width() / 2, shot.height() / 2);
    return !(middle.r == 0xff && middle.g == 0 && middle.b == 0xff);
  }

  XvfbDisplay x_{1024, 768};
  OrvanStreamingHandle handle_ = nullptr;
  FrameLog frames_;
};

TEST_F(ManagerSourcesTest, CameraIsDrawnIntoThePreviewWindow) {
  const Window view = x_.createWindow(320, 180);
  EXPECT_EQ(orvan_streaming_start_preview(handle_, nullptr), 1) << "a view is needed";
  ASSERT_EQ(orvan_streaming_start_camera(handle_, 0), 0);
  ASSERT_EQ(orvan_streaming_start_preview(handle_, reinterpret_cast<void*>(view)), 0);
  EXPECT_TRUE(orvan_streaming_is_previewing(handle_));
  EXPECT_TRUE(WaitUntil([&] { return drawnInto(view); }, kFrameWait)) << "the camera never reached the preview";
  EXPECT_EQ(frames_.count(), 0) << "camera frames are not screen frames";
  orvan_streaming_stop_preview(handle_);
  EXPECT_FALSE(orvan_streaming_is_previewing(handle_));
}

TEST_F(ManagerSourcesTest, WindowIsCapturedAtItsOwnSizeUntilTheSourceStops) {
  const Window target = x_.createWindowAt(40, 40, 300, 200, Rgb{0, 200, 0});
  XStoreName(x_.display(), target, "push-target");
  XSync(x_.display(), False);

  std::vector<OrvanWindowInfo> windows(64);
  int count = 0;
  ASSERT_EQ(orvan_streaming_get_windows(handle_, windows.data(), 64, &count), 0);
  bool listed = false;
  for (int i = 0; i < count; ++i) {
    if (windows[i].handle == reinterpret_cast<void*>(target)) {
      listed = true;
      EXPECT_STREQ(windows[i].title, "push-target");
      EXPECT_EQ(windows[i].width, 300);
      EXPECT_EQ(windows[i].height, 200);
    }
  }
  EXPECT_TRUE(listed) << count << " windows listed";
  EXPECT_EQ(orvan_streaming_get_windows(handle_, windows.data(), 0, &count), 1);

  EXPECT_EQ(orvan_streaming_start_window_capture(handle_, nullptr), 1);
  ASSERT_EQ(orvan_streaming_start_window_capture(handle_, reinterpret_cast<void*>(target)), 0);
  // The capturer sends what changes: the window keeps changing.
  int shade = 0;
  auto repaint = [&] {
    x_.fillRect(target, 0, 0, 300, 200, Rgb{0, 100 + (shade++ % 100), 0});
    XSync(x_.display(), False);
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        repaint();
        return frames_.count() >= 3;
      },
      kFrameWait))
      << "no frames of the window";
  {
    std::lock_guard<std::mutex> lock(frames_.mutex);
    EXPECT_EQ(frames_.width, 300);
    EXPECT_EQ(frames_.height, 200);
  }

  // The source alone stops: no camera comes back, no more window frames.
  ASSERT_EQ(orvan_streaming_stop_screen_capture_source(handle_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int afterStop = frames_.count();
  for (int i = 0; i < 10; ++i) {
    repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(frames_.count(), afterStop);

  // Stopping the screen capture proper brings the camera back.
  ASSERT_EQ(orvan_streaming_start_window_capture(handle_, reinterpret_cast<void*>(target)), 0);
  EXPECT_EQ(orvan_streaming_stop_screen_capture(handle_), 0);
  const Window view = x_.createWindow(160, 90);
  ASSERT_EQ(orvan_streaming_start_preview(handle_, reinterpret_cast<void*>(view)), 0);
  EXPECT_TRUE(WaitUntil([&] { return drawnInto(view); }, kFrameWait)) << "the camera did not come back";
}

TEST_F(ManagerSourcesTest, SourcesAndPreviewNeedAnInitializedManager) {
  OrvanStreamingHandle fresh = orvan_streaming_create();
  ASSERT_NE(fresh, nullptr);
  const Window view = x_.createWindow(64, 64);
  EXPECT_EQ(orvan_streaming_start_camera(fresh, 0), 2);
  EXPECT_EQ(orvan_streaming_start_preview(fresh, reinterpret_cast<void*>(view)), 2);
  EXPECT_FALSE(orvan_streaming_is_previewing(fresh));
  orvan_streaming_destroy(fresh);
  EXPECT_EQ(orvan_streaming_start_camera(fresh, 0), 1) << "a destroyed handle";
  EXPECT_EQ(orvan_streaming_start_window_capture_ex(fresh, reinterpret_cast<void*>(view), nullptr), 1);
  EXPECT_TRUE(orvan_streaming_is_audio_preview_muted(fresh));
  EXPECT_FALSE(orvan_streaming_is_audio_preview_enabled(fresh));
  OrvanAudioDeviceInfo devices[8];
  int count = -1;
  EXPECT_EQ(orvan_streaming_get_audio_devices(fresh, true, devices, 8, &count), 1);
}

TEST_F(ManagerSourcesTest, AudioDeviceListsAreTheProcessWideOnes) {
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "microphones" : "speakers");
    OrvanAudioDeviceInfo ours[8], global[8];
    int ourCount = -1, globalCount = -1;
    EXPECT_EQ(orvan_streaming_get_audio_devices(handle_, input, ours, 0, &ourCount), 1);
    ASSERT_EQ(orvan_streaming_get_audio_devices(handle_, input, ours, 8, &ourCount), 0);
    ASSERT_EQ(orvan_get_audio_devices(input ? 1 : 0, global, 8, &globalCount), 0);
    ASSERT_EQ(ourCount, globalCount);
    for (int i = 0; i < ourCount; ++i) {
      EXPECT_STREQ(ours[i].id, global[i].id);
      EXPECT_EQ(ours[i].kind, input ? 4 : 0);
      EXPECT_EQ(ours[i].is_input, input);
    }
  }
  orvan_streaming_set_audio_preview_enabled(handle_, true);
  orvan_streaming_set_audio_preview_muted(handle_, true);
  EXPECT_TRUE(orvan_streaming_is_audio_preview_enabled(handle_));
  EXPECT_TRUE(orvan_streaming_is_audio_preview_muted(handle_));
  orvan_streaming_set_audio_preview_muted(handle_, false);
  EXPECT_FALSE(orvan_streaming_is_audio_preview_muted(handle_));
}

TEST_F(ManagerSourcesTest, CameraSelectionFollowsTheListedCameras) {
  OrvanVideoDeviceInfo cameras[4];
  int count = -1;
  EXPECT_EQ(orvan_get_video_devices(cameras, 0, &count), 1);
  ASSERT_EQ(orvan_get_video_devices(cameras, 4, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(cameras[0].id, "cam0");
  EXPECT_STREQ(cameras[1].name, "Back Fake");
  EXPECT_TRUE(cameras[0].is_default);
  ASSERT_EQ(orvan_get_video_devices(cameras, 1, &count), 0);
  EXPECT_EQ(count, 1);

  EXPECT_EQ(orvan_set_video_device("no-such-camera"), 200);
  ASSERT_EQ(orvan_set_video_device("cam1"), 0);
  char id[8];
  ASSERT_EQ(orvan_get_video_device(id, sizeof id), 0);
  EXPECT_STREQ(id, "cam1");
  EXPECT_EQ(orvan_get_video_device(id, 4), 1) << "no room for the id and its NUL";
  ASSERT_EQ(orvan_set_video_device(nullptr), 0);
  ASSERT_EQ(orvan_get_video_device(id, sizeof id), 0);
  EXPECT_STREQ(id, "");
}

TEST_F(ManagerSourcesTest, RegionSelectorHandsTheDraggedRegionToItsCaller) {
  struct Outcome {
    int calls = 0;
    bool cancelled = true;
    OrvanCaptureRegion region{};
  };
  auto record = [](void* user, bool cancelled, OrvanCaptureRegion region, uint32_t) {
    auto* outcome = static_cast<Outcome*>(user);
    outcome->cancelled = cancelled;
    outcome->region = region;
    ++outcome->calls;
  };
  orvan_show_region_selector(nullptr, nullptr);  // nothing happens
  const Window root = DefaultRootWindow(x_.display());
  x_.fillRect(root, 0, 0, 1024, 768, Rgb{200, 200, 200});
  const Rgb before = x_.capture(root).at(500, 500);
  Outcome outcome;
  orvan_show_region_selector(record, &outcome);
  // The overlay dims the screen once it takes input.
  ASSERT_TRUE(WaitUntil([&] { return x_.capture(root).at(500, 500).r != before.r; }, kFrameWait));
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(x_.display(), -1, x, y, CurrentTime);
    XSync(x_.display(), False);
  };
  move(100, 120);
  XTestFakeButtonEvent(x_.display(), 1, True, CurrentTime);
  move(200, 200);
  move(300, 270);
  XTestFakeButtonEvent(x_.display(), 1, False, CurrentTime);
  XSync(x_.display(), False);
  ASSERT_TRUE(WaitUntil(
      [&] {
        MainQueue::runPending();
        return outcome.calls == 1;
      },
      kFrameWait));
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.region.x, 100);
  EXPECT_EQ(outcome.region.y, 120);
  EXPECT_EQ(outcome.region.width, 200);
  EXPECT_EQ(outcome.region.height, 150);
}

}  // namespace
}  // namespace orvan::test
