// The engine's screen sharing over the real X11 capturer on an Xvfb display
// of the test's own, when the capture ends by itself: the shared window is
// closed, or the restart for a new encoder size cannot capture any more. The
// share ends as a stop ends it, and no frozen picture goes on being sent.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_doubles.h"
#include "engine/screenshare/screen_share_doubles.h"
#include "engine/screenshare/test_x_display.h"
#include "platform/linux/x11_desktop_capturer.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using Engine = InteractiveEngineImpl;

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 240;

// The X11 capturer of one window: the engine shares screens only, so its
// choice of a screen becomes this window.
class WindowCapturer : public IDesktopCapturer {
 public:
  WindowCapturer(std::unique_ptr<IDesktopCapturer> inner, unsigned long window)
      : inner_(std::move(inner)), window_(window) {}

  int32_t selectScreen(int32_t) override {
    return inner_->selectWindow(reinterpret_cast<void*>(static_cast<uintptr_t>(window_)));
  }

  void setCursorSeparate(bool separate) override { inner_->setCursorSeparate(separate); }
  void setCursorCallback(CursorCallback callback) override { inner_->setCursorCallback(std::move(callback)); }
  int32_t initialize(const DesktopCaptureConfig& config) override { return inner_->initialize(config); }
  void release() override { inner_->release(); }
  bool isInitialized() const override { return inner_->isInitialized(); }
  int32_t selectWindow(void* handle) override { return inner_->selectWindow(handle); }
  int32_t getSourceType() const override { return inner_->getSourceType(); }
  int32_t getSelectedScreenId() const override { return inner_->getSelectedScreenId(); }
  void* getSelectedWindowHandle() const override { return inner_->getSelectedWindowHandle(); }
  int32_t startCapture() override { return inner_->startCapture(); }
  int32_t stopCapture() override { return inner_->stopCapture(); }
  bool isCapturing() const override { return inner_->isCapturing(); }
  std::vector<ScreenInfo> getAvailableScreens() override { return inner_->getAvailableScreens(); }
  std::vector<WindowInfo> getAvailableWindows(bool minimized) override {
    return inner_->getAvailableWindows(minimized);
  }
  void refreshWindowList() override { inner_->refreshWindowList(); }
  void setFrameCallback(FrameCallback callback) override { inner_->setFrameCallback(std::move(callback)); }
  void setErrorCallback(ErrorCallback callback) override { inner_->setErrorCallback(std::move(callback)); }
  int32_t updateConfig(const DesktopCaptureConfig& config) override { return inner_->updateConfig(config); }
  DesktopCaptureConfig getConfig() const override { return inner_->getConfig(); }
  int32_t getWidth() const override { return inner_->getWidth(); }
  int32_t getHeight() const override { return inner_->getHeight(); }
  int32_t getFps() const override { return inner_->getFps(); }
  int32_t getScreenLeft() const override { return inner_->getScreenLeft(); }
  int32_t getScreenTop() const override { return inner_->getScreenTop(); }
  int32_t getScreenWidth() const override { return inner_->getScreenWidth(); }
  int32_t getScreenHeight() const override { return inner_->getScreenHeight(); }
  void setOutputSize(int32_t width, int32_t height) override { inner_->setOutputSize(width, height); }
  void setOutputFps(int32_t fps) override { inner_->setOutputFps(fps); }

 private:
  const std::unique_ptr<IDesktopCapturer> inner_;
  const unsigned long window_;
};

// How the capture of the shared window comes to an end.
struct Ending {
  const char* name;
  // What the test does to the window, then to the engine.
  bool destroyWindow;
  bool newEncoderSize;
  std::string error;
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class ScreenShareEndsByItselfTest : public EngineTest, public ::testing::WithParamInterface<Ending> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    window_ = x_.createWindow(kWindowWidth, kWindowHeight);
    internal::EngineServices s = services();
    s.createDesktopCapturer = [this]() -> std::unique_ptr<IDesktopCapturer> {
      std::unique_ptr<IDesktopCapturer> x11 = internal::X11DesktopCapturer::Create(x_.name());
      if (!x11) return nullptr;
      return std::make_unique<WindowCapturer>(std::move(x11), window_);
    };
    engine_ = std::make_unique<Engine>(s);
    engine_->setEventHandler(&handler_);
    initialize(*engine_);
    const auto session = engine_->sessions().ensureSession("conf");
    session->setCallType(GROUP);
    session->setGroup(group_);
    engine_->sessions().setInChannel(session, true);
  }
  void TearDown() override {
    if (engine_) engine_->release();
  }

  TestXDisplay x_{kWindowWidth, kWindowHeight};
  unsigned long window_ = 0;
  ShareHandler handler_;
  std::shared_ptr<FrameCountingGroup> group_ = std::make_shared<FrameCountingGroup>();
  std::unique_ptr<Engine> engine_;
};

TEST_P(ScreenShareEndsByItselfTest, EndsTheShareWithItsEventsAndSendsNoMore) {
  const Ending& ending = GetParam();
  ScreenShareParams params;
  params.frameRate = 30;
  ASSERT_EQ(engine_->startScreenShare(params), ERR_OK);
  ASSERT_TRUE(handler_.waitForEvents(1));
  ASSERT_EQ(handler_.events().front(), "started");
  ASSERT_TRUE(WaitUntil([&] { return group_->frames() >= 2; }, std::chrono::seconds(10)));

  if (ending.destroyWindow) {
    x_.destroyWindow(window_);
  } else {
    x_.unmapWindow(window_);
  }
  if (ending.newEncoderSize) {
    VideoEncoderConfig encoder;
    encoder.width = kWindowWidth / 2;
    encoder.height = kWindowHeight / 2;
    engine_->setVideoEncoderConfiguration(encoder);
  }

  ASSERT_TRUE(handler_.waitForEvents(3)) << ::testing::PrintToString(handler_.events());
  EXPECT_EQ(handler_.events(),
            (std::vector<std::string>{"started", "error:900:Screen capture error: " + ending.error,
                                      "stopped(0)"}));
  EXPECT_FALSE(engine_->isScreenSharing());
  EXPECT_FALSE(engine_->getCaptureGeometry().valid);
  EXPECT_EQ(engine_->screenShare().owner(), "");

  // The last frame is no longer sent again while nothing new comes.
  const int afterEnd = group_->frames();
  RunOnControlThread(*engine_, [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
  EXPECT_EQ(group_->frames(), afterEnd);

  // A new share of a window that is there again starts as usual.
  if (!ending.destroyWindow) {
    window_ = x_.createWindow(kWindowWidth, kWindowHeight);
    ASSERT_EQ(engine_->startScreenShare(params), ERR_OK);
    ASSERT_TRUE(handler_.waitForEvents(4));
    EXPECT_EQ(handler_.events().back(), "started");
    EXPECT_TRUE(engine_->isScreenSharing());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ScreenShareEndsByItselfTest,
    ::testing::Values(Ending{"WindowClosed", true, false, "window closed"},
                      Ending{"RestartForANewSizeFails", false, true,
                             "capture restart at 160x120 failed (-3)"}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvan::test
