// A push's video input whose shared window closes, on an Xvfb server of the
// test's own: the failure is reported once (to the streaming handle's
// application, to a named session's listener), and the last picture is not
// sent again (a still window's picture is otherwise repeated to keep an RTMP
// stream fed).
#include "streaming_manager/push_video_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "orvan/orvan_streaming_c.h"
#include "orvan/streaming_manager.h"
#include "orvan/video_renderer.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;
using test::Rgb;
using test::WaitUntil;

constexpr int kFps = 30;

class ClosedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    setenv("DISPLAY", x_.name().c_str(), 1);
    window_ = x_.createWindowAt(20, 20, 240, 160, Rgb{0, 180, 0});
    XSync(x_.display(), False);
  }

  test::XvfbDisplay x_{640, 480};
  Window window_ = 0;
};

TEST_F(ClosedWindowTest, TheFailureIsReportedAndTheLastPictureIsNotRepeated) {
  std::atomic<int> frames{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::string failure;
  PushVideoInput input([&](const std::shared_ptr<IVideoFrame>&) { ++frames; }, "test", nullptr,
                       [&](VideoSourceError error, const std::string& message, PushVideoSource kind) {
                         std::lock_guard<std::mutex> lock(mutex);
                         failure = std::to_string(static_cast<int>(error)) + " " + message + " " +
                                   (kind == PushVideoSource::WINDOW ? "window" : "other");
                         ++failures;
                       });
  ScreenSourceConfig capture;
  capture.fps = kFps;
  ASSERT_EQ(input.startWindow(reinterpret_cast<void*>(window_), capture, kFps), 0);
  // The window stands still: its picture keeps coming as repeats.
  const int before = frames.load();
  std::this_thread::sleep_for(500ms);
  ASSERT_GT(frames.load() - before, kFps / 4) << "a still window is repeated";

  x_.destroyWindow(window_);
  EXPECT_TRUE(WaitUntil([&] { return failures.load() > 0; }, 15s)) << "the closed window was not reported";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(failure, "6 window closed window");
  }
  std::this_thread::sleep_for(200ms);
  const int afterFailure = frames.load();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(frames.load(), afterFailure) << "the closed window's picture was still sent";
  EXPECT_EQ(failures.load(), 1);
}

// The streaming handle reports it to the application as a picture-source
// error (category 2).
TEST_F(ClosedWindowTest, TheStreamingHandleReportsIt) {
  struct Errors {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;
    static void OnError(void* user, int code, const char* message) {
      auto* errors = static_cast<Errors*>(user);
      std::lock_guard<std::mutex> lock(errors->mutex);
      errors->seen.emplace_back(code, message);
    }
    bool any() {
      std::lock_guard<std::mutex> lock(mutex);
      return !seen.empty();
    }
  } errors;
  OrvanStreamingHandle handle = orvan_streaming_create();
  ASSERT_NE(handle, nullptr);
  OrvanStreamingEventCallbacks callbacks{&errors, nullptr, &Errors::OnError, nullptr};
  ASSERT_EQ(orvan_streaming_set_callbacks(handle, &callbacks), 0);
  OrvanStreamConfig config{};
  config.width = 320;
  config.height = 180;
  config.fps = kFps;
  config.audio_source_type = 5;
  ASSERT_EQ(orvan_streaming_update_config(handle, &config), 0);
  ASSERT_EQ(orvan_streaming_initialize(handle), 0);
  ASSERT_EQ(orvan_streaming_start_window_capture(handle, reinterpret_cast<void*>(window_)), 0);
  std::this_thread::sleep_for(300ms);
  x_.destroyWindow(window_);
  EXPECT_TRUE(WaitUntil([&] { return errors.any(); }, 15s));
  {
    std::lock_guard<std::mutex> lock(errors.mutex);
    ASSERT_EQ(errors.seen.size(), 1u);
    EXPECT_EQ(errors.seen[0].first, 2);
    EXPECT_EQ(errors.seen[0].second, "window closed");
  }
  orvan_streaming_destroy(handle);
}

// A named session whose window closes is FAILED and its listener hears it.
TEST_F(ClosedWindowTest, ASessionWhoseWindowClosesFails) {
  setenv("ORVAN_RENDERER", "avsamplelayer", 1);
  struct Unset {
    ~Unset() { unsetenv("ORVAN_RENDERER"); }
  } unset;
  struct Events : IStreamingSessionListener {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
    void onSessionStateChanged(const std::string&, SessionState) override {}
    void onSessionError(const std::string&, int code, const std::string& message) override {
      std::lock_guard<std::mutex> lock(mutex);
      errors.emplace_back(code, message);
    }
    size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return errors.size();
    }
  };
  auto events = std::make_shared<Events>();
  std::unique_ptr<IStreamingManager> manager = IStreamingManager::create();
  StreamConfig config;
  config.width = 320;
  config.height = 180;
  config.fps = kFps;
  config.audioSourceType = AUDIO_SOURCE_CUSTOM;
  manager->updateStreamConfig(config);
  ASSERT_EQ(manager->initialize(), 0);
  StreamingSessionConfig sessionConfig;
  sessionConfig.sessionId = "closing";
  sessionConfig.streamConfig = config;
  std::shared_ptr<IStreamingSession> session = manager->createSession(sessionConfig);
  ASSERT_NE(session, nullptr);
  session->setListener(events);
  const Window view = x_.createWindow(160, 90);
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(x_.name().c_str()), XCloseDisplay);
  ASSERT_NE(connection, nullptr);
  NativeX11View native{connection.get(), view};
  ASSERT_EQ(session->startPreview(&native), 0);
  VideoSourceConfig windowSource;
  windowSource.type = VIDEO_SOURCE_WINDOW;
  windowSource.windowHandle = reinterpret_cast<void*>(window_);
  windowSource.fps = kFps;
  ASSERT_EQ(session->switchVideoSource(windowSource), 0);
  x_.destroyWindow(window_);
  ASSERT_TRUE(WaitUntil([&] { return events->count() > 0; }, 15s)) << "the closed window was not reported";
  EXPECT_EQ(session->getState(), SessionState::FAILED);
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_EQ(events->errors[0].first, 900);
    EXPECT_EQ(events->errors[0].second, "window closed");
  }
  session->stopPreview();
  manager->removeSession("closing");
  manager->release();
}

}  // namespace
}  // namespace orvan::internal
