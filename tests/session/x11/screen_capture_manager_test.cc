// The host's capture choice and privacy switch with a real engine capturing
// a real X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_scheduler.h"
#include "orvan/orvan_rtc_engine.h"
#include "session/host/host_privacy_responder.h"
#include "session/host/privacy_shield_manager.h"
#include "session/host/screen_capture_manager.h"
#include "session/host/virtual_display_manager.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

bool AllBlack(const orvan::test::Screenshot& shot) {
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.at(x, y).r + shot.at(x, y).g + shot.at(x, y).b != 0) return false;
    }
  }
  return !shot.empty();
}

class ScreenCaptureManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    savedDisplay_ = display != nullptr ? display : "";
    host_ = std::make_unique<orvan::test::XvfbDisplay>(320, 240);
    ASSERT_TRUE(host_->ok()) << host_->error();
    host_->createWindowAt(0, 0, 320, 240, {255, 0, 0});
    setenv("DISPLAY", host_->name().c_str(), 1);
    engine_ = std::make_unique<orvan::OrvanRTCEngine>();
    orvan::OrvanRTCEngineConfigObjc config;
    config.appId = "kestov-test";
    config.signalingURL = "ws://127.0.0.1:9/ws/signaling";
    config.logPath = logs_.path();
    ASSERT_TRUE(engine_->initializeWithConfig(&config));
    manager_ = std::make_unique<ScreenCaptureManager>(
        engine_.get(), &scheduler_, nullptr,
        [this] { return std::make_unique<PrivacyShieldManager>(host_->name(), nullptr); },
        ScreenCaptureManager::Events{[this] { ++stateChanges_; }, [this] { ++failures_; }, [this] { ++ready_; }});
    responder_ = std::make_unique<HostPrivacyResponder>(*manager_, [this](const std::string& m) { sent_.push_back(m); });
  }
  void TearDown() override {
    responder_.reset();
    manager_.reset();
    if (engine_) engine_->shutdown();
    engine_.reset();
    if (savedDisplay_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }
  }

  std::string savedDisplay_;
  orvan::test::TempDir logs_;
  std::unique_ptr<orvan::test::XvfbDisplay> host_;
  std::unique_ptr<orvan::OrvanRTCEngine> engine_;
  testing::FakeScheduler scheduler_;
  std::unique_ptr<ScreenCaptureManager> manager_;
  std::unique_ptr<HostPrivacyResponder> responder_;
  std::vector<std::string> sent_;
  int stateChanges_ = 0;
  int failures_ = 0;
  int ready_ = 0;
};

TEST_F(ScreenCaptureManagerTest, PrivacyGoesOnAfterCaptureAndFallsBackWithoutConfirmation) {
  // Before capture is confirmed: refused, the host says why.
  responder_->handleMessage("prv:set=1");
  EXPECT_EQ(sent_, (std::vector<std::string>{"prv:cur=0",
                                             "prv:err=切换遮屏失败，请等待画面开始并检查权限、快捷键和 SDK 版本"}));
  manager_->startCapture();
  ASSERT_TRUE(manager_->isCapturing());
  EXPECT_EQ(ready_, 1);
  EXPECT_NE(manager_->currentScreenId(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  manager_->captureDidStart();

  sent_.clear();
  responder_->handleMessage("prv:set=1");
  EXPECT_TRUE(manager_->privacyEnabled());
  EXPECT_TRUE(manager_->privacyPending());
  EXPECT_TRUE(sent_.empty());  // the state follows the engine's confirmation
  EXPECT_TRUE(WaitUntil([&] { return AllBlack(host_->capture(DefaultRootWindow(host_->display()))); }));
  EXPECT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  manager_->captureDidStart();
  responder_->sendState();
  EXPECT_EQ(sent_, std::vector<std::string>{"prv:cur=1"});

  responder_->handleMessage("prv:set=0");
  EXPECT_FALSE(manager_->privacyEnabled());
  EXPECT_EQ(sent_.back(), "prv:cur=0");
  EXPECT_EQ(host_->capture(DefaultRootWindow(host_->display())).at(5, 5).r, 255);

  // On again, and no confirmation within 15 s: off, and the peer is told.
  manager_->captureDidStart();
  ASSERT_TRUE(manager_->setPrivacyModeEnabled(true));
  scheduler_.advance(15.1);
  EXPECT_FALSE(manager_->privacyEnabled());
  EXPECT_EQ(failures_, 1);
  responder_->onPrivacyFailed();
  EXPECT_EQ(sent_.back(), "prv:err=过滤采集失败或超时，已恢复本地显示");
  EXPECT_TRUE(WaitUntil([&] { return host_->capture(DefaultRootWindow(host_->display())).at(5, 5).r == 255; }));

  manager_->stopCapture();
  EXPECT_TRUE(WaitUntil([&] { return !engine_->isScreenCapturing(); }));
  EXPECT_FALSE(manager_->isCapturing());
}

// The controller shows the picture, and may ask for privacy, before the
// engine's confirmation of the capture has reached the session; after privacy
// went off, the capture restarts and no confirmation need come at all. The
// engine capturing is enough, each time.
TEST_F(ScreenCaptureManagerTest, PrivacyGoesOnWhileTheEngineCapturesWithoutItsConfirmation) {
  manager_->startCapture();
  ASSERT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  const Window root = DefaultRootWindow(host_->display());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sent_.clear();
    responder_->handleMessage("prv:set=1");
    EXPECT_TRUE(manager_->privacyEnabled());
    EXPECT_TRUE(sent_.empty()) << sent_.back();
    EXPECT_TRUE(WaitUntil([&] { return AllBlack(host_->capture(root)); }));
    // The restarted capture is confirmed: the controller hears of it.
    manager_->captureDidStart();
    responder_->sendState();
    EXPECT_EQ(sent_, std::vector<std::string>{"prv:cur=1"});
    responder_->handleMessage("prv:set=0");
    EXPECT_EQ(sent_.back(), "prv:cur=0");
    EXPECT_TRUE(WaitUntil([&] { return host_->capture(root).at(5, 5).r == 255; }));
  }
}

// "prv:cur=1" means the shields cover the screen: a shield that another
// client removed is put back before the host says so, and within a second
// without anyone asking.
TEST_F(ScreenCaptureManagerTest, PrivacyOnIsReportedOnlyWithTheShieldsOverTheScreen) {
  manager_->startCapture();
  ASSERT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  ASSERT_TRUE(manager_->setPrivacyModeEnabled(true));
  manager_->captureDidStart();
  Display* other = host_->display();
  const Window root = DefaultRootWindow(other);
  ASSERT_TRUE(WaitUntil([&] { return AllBlack(host_->capture(root)); }));

  XDestroyWindow(other, manager_->shields()->shields().front());
  XSync(other, False);
  sent_.clear();
  responder_->handleMessage("prv:get");
  EXPECT_EQ(sent_, std::vector<std::string>{"prv:cur=1"});
  EXPECT_TRUE(manager_->shields()->shieldsUp());
  EXPECT_TRUE(WaitUntil([&] { return AllBlack(host_->capture(root)); }));

  XDestroyWindow(other, manager_->shields()->shields().front());
  XSync(other, False);
  scheduler_.advance(1.1);
  EXPECT_TRUE(manager_->privacyEnabled());
  EXPECT_TRUE(manager_->shields()->shieldsUp());
  EXPECT_TRUE(WaitUntil([&] { return AllBlack(host_->capture(root)); }));
  EXPECT_EQ(failures_, 0);
}

// Privacy off and on again at once, as a peer or the emergency key may do
// while the engine still starts the capture that leaves the shields out: the
// shields hidden under that start must not fail it and end the share, which
// would refuse the next switch until the capture without them has run.
TEST_F(ScreenCaptureManagerTest, PrivacySwitchedOffAndOnAgainAtOnceIsNeverRefused) {
  manager_->startCapture();
  ASSERT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  for (int round = 1; round <= 20; ++round) {
    ASSERT_TRUE(manager_->setPrivacyModeEnabled(true)) << "round " << round;
    ASSERT_TRUE(manager_->setPrivacyModeEnabled(false)) << "round " << round;
  }
  EXPECT_TRUE(engine_->isScreenCapturing());
  EXPECT_EQ(failures_, 0);
  EXPECT_TRUE(WaitUntil([&] { return host_->capture(DefaultRootWindow(host_->display())).at(5, 5).r == 255; }));
}

TEST_F(ScreenCaptureManagerTest, EmergencyKeyTurnsPrivacyOff) {
  manager_->startCapture();
  manager_->captureDidStart();
  ASSERT_TRUE(manager_->setPrivacyModeEnabled(true));
  manager_->captureDidStart();
  EXPECT_EQ(responder_->onEmergency(), "本地快捷键已恢复显示");
  EXPECT_FALSE(manager_->privacyEnabled());
  EXPECT_TRUE(manager_->isCapturing());
}

TEST_F(ScreenCaptureManagerTest, HeadlessHostCapturesItsVirtualDisplay) {
  unsetenv("DISPLAY");
  VirtualDisplayManager virtualDisplay({}, [] { return false; }, "/usr/bin/Xvfb");
  ScreenCaptureManager manager(engine_.get(), &scheduler_, &virtualDisplay, nullptr, {});
  manager.startCapture();
  EXPECT_FALSE(virtualDisplay.displayName().empty());
  EXPECT_TRUE(manager.isCapturing());
  EXPECT_TRUE(WaitUntil([&] { return engine_->isScreenCapturing(); }));
  const auto screens = engine_->availableScreens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].width, 1920);
  manager.stopCapture();
  virtualDisplay.shutdown();
}

}  // namespace
}  // namespace kestov
