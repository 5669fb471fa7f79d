// Privacy shields on a real X server: the person at the host sees black,
// the capture that leaves this process out still sees the screen, and the
// controller's clicks still reach the applications.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/x11_desktop_capturer.h"
#include "session/host/privacy_shield_manager.h"
#include "session/host/x11_input_injector.h"
#include "support/xvfb_display.h"
#include "x11/host_event_client.h"

namespace kestov {
namespace {

using orvan::test::Rgb;
using orvan::test::WaitUntil;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

bool AllBlack(const orvan::test::Screenshot& shot) {
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const Rgb p = shot.at(x, y);
      if (p.r + p.g + p.b != 0) return false;
    }
  }
  return !shot.empty();
}

// The newest frame of a capture of the whole screen, this process's windows left out.
class ExcludingCapture {
 public:
  explicit ExcludingCapture(const std::string& display) {
    capturer_ = orvan::internal::X11DesktopCapturer::Create(display);
    orvan::DesktopCaptureConfig config;
    config.captureCursor = false;
    config.excludedProcessId = getpid();
    if (!capturer_ || capturer_->initialize(config) != 0) return;
    capturer_->setBgraFrames(true);
    capturer_->setFrameCallback([this](const std::shared_ptr<orvan::IVideoFrame>& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = frame;
    });
    started_ = capturer_->selectScreen(0) == 0 && capturer_->startCapture() == 0;
  }
  ~ExcludingCapture() {
    if (started_) capturer_->stopCapture();
  }
  bool started() const { return started_; }
  // The pixel at (x, y) of the newest frame, when there is one.
  std::optional<Rgb> at(int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!last_) return std::nullopt;
    const uint8_t* p = last_->dataY() + static_cast<size_t>(y) * last_->strideY() + x * 4;
    return Rgb{p[2], p[1], p[0]};
  }

 private:
  std::unique_ptr<orvan::internal::X11DesktopCapturer> capturer_;
  bool started_ = false;
  std::mutex mutex_;
  std::shared_ptr<orvan::IVideoFrame> last_;
};

bool IsColour(const std::optional<Rgb>& p, Rgb want) {
  return p && p->r == want.r && p->g == want.g && p->b == want.b;
}

TEST(PrivacyShieldTest, HostSeesBlackWhileTheCaptureSeesTheScreen) {
  orvan::test::XvfbDisplay host(kWidth, kHeight);
  ASSERT_TRUE(host.ok()) << host.error();
  const Rgb red{255, 0, 0};
  const Window app = host.createWindowAt(0, 0, kWidth, kHeight, red);
  const Window root = DefaultRootWindow(host.display());
  std::atomic<int> emergencies{0};
  PrivacyShieldManager shields(host.name(), [&] { ++emergencies; });

  ASSERT_TRUE(shields.showShields());
  EXPECT_EQ(shields.shields().size(), 1u);
  EXPECT_TRUE(AllBlack(host.capture(root)));

  ExcludingCapture capture(host.name());
  ASSERT_TRUE(capture.started());
  EXPECT_TRUE(WaitUntil([&] { return IsColour(capture.at(160, 120), red); }));
  // What the application draws now shows in the capture, not at the host.
  host.fillRect(app, 10, 10, 20, 20, {0, 255, 0});
  EXPECT_TRUE(WaitUntil([&] { return IsColour(capture.at(15, 15), {0, 255, 0}); }));
  EXPECT_TRUE(AllBlack(host.capture(root)));

  // A window that comes up later goes under the shields.
  host.createWindowAt(50, 50, 40, 40, {0, 0, 255}, true);
  EXPECT_TRUE(WaitUntil([&] { return AllBlack(host.capture(root)); }));
  EXPECT_TRUE(WaitUntil([&] { return IsColour(capture.at(60, 60), {0, 0, 255}); }));

  // The controller's clicks go through to the application below.
  std::string error;
  auto injector = X11InputInjector::Open(host.name(), &error);
  ASSERT_NE(injector, nullptr) << error;
  test::HostEventClient client(host.display(), 100, 100, 100, 100);
  ASSERT_TRUE(WaitUntil([&] { return AllBlack(host.capture(root)); }));
  injector->moveTo({150, 150});
  injector->button(1, true);
  injector->button(1, false);
  EXPECT_GE(client.waitFor(ButtonPress, 1), 0);

  // The hot key at the host.
  injector->key(XK_Control_L, true);
  injector->key(XK_Alt_L, true);
  injector->key(XK_Super_L, true);
  injector->key(XK_Escape, true);
  injector->key(XK_Escape, false);
  injector->key(XK_Super_L, false);
  injector->key(XK_Alt_L, false);
  injector->key(XK_Control_L, false);
  EXPECT_TRUE(WaitUntil([&] { return emergencies.load() == 1; }));

  shields.hideShields();
  EXPECT_TRUE(shields.shields().empty());
  const orvan::test::Screenshot after = host.capture(root);
  EXPECT_EQ(after.at(5, 5).r, 255);
}

TEST(PrivacyShieldTest, EveryMonitorGetsAShield) {
  orvan::test::XvfbDisplay host(kWidth * 2, kHeight);
  ASSERT_TRUE(host.ok()) << host.error();
  host.setMonitor("LEFT", 0, 0, kWidth, kHeight);
  host.setMonitor("RIGHT", kWidth, 0, kWidth, kHeight);
  host.createWindowAt(0, 0, kWidth * 2, kHeight, {200, 200, 200});
  PrivacyShieldManager shields(host.name(), nullptr);
  ASSERT_TRUE(shields.showShields());
  EXPECT_GE(shields.shields().size(), 2u);
  EXPECT_TRUE(AllBlack(host.capture(DefaultRootWindow(host.display()))));
  // Shown again: a fresh set replaces the old one.
  const auto first = shields.shields();
  ASSERT_TRUE(shields.showShields());
  EXPECT_NE(shields.shields(), first);
  EXPECT_TRUE(AllBlack(host.capture(DefaultRootWindow(host.display()))));
}

// Any client can take a shield down; the host notices and puts it back, so
// that the screen stays black while the shields are meant to be up.
TEST(PrivacyShieldTest, ShieldsTakenDownByAnotherClientAreNoticedAndComeBack) {
  orvan::test::XvfbDisplay host(kWidth, kHeight);
  ASSERT_TRUE(host.ok()) << host.error();
  host.createWindowAt(0, 0, kWidth, kHeight, {255, 0, 0});
  Display* other = host.display();
  const Window root = DefaultRootWindow(other);
  PrivacyShieldManager shields(host.name(), nullptr);
  ASSERT_TRUE(shields.showShields());
  EXPECT_TRUE(shields.shieldsUp());

  // Unmapped: the watcher maps it again.
  XUnmapWindow(other, shields.shields().front());
  XSync(other, False);
  EXPECT_TRUE(WaitUntil([&] { return shields.shieldsUp() && AllBlack(host.capture(root)); }));

  // Another client's window raised over it: lowered under the shields again.
  const Window above = host.createWindowAt(0, 0, kWidth, kHeight, {0, 0, 255}, true);
  XRaiseWindow(other, above);
  XSync(other, False);
  EXPECT_TRUE(WaitUntil([&] { return shields.shieldsUp() && AllBlack(host.capture(root)); }));

  // Destroyed: no longer up, until shown again.
  XDestroyWindow(other, shields.shields().front());
  XSync(other, False);
  EXPECT_FALSE(shields.shieldsUp());
  EXPECT_TRUE(WaitUntil([&] { return !AllBlack(host.capture(root)); }));
  ASSERT_TRUE(shields.showShields());
  EXPECT_TRUE(shields.shieldsUp());
  EXPECT_TRUE(WaitUntil([&] { return AllBlack(host.capture(root)); }));
  shields.hideShields();
  EXPECT_FALSE(shields.shieldsUp());
}

TEST(PrivacyShieldTest, UnreachableDisplayShowsNothing) {
  PrivacyShieldManager shields(":9876", nullptr);
  EXPECT_FALSE(shields.showShields());
  EXPECT_TRUE(shields.shields().empty());
  EXPECT_FALSE(shields.shieldsUp());
}

}  // namespace
}  // namespace kestov
