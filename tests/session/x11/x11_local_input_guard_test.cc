// The local input guard on a real X server. All of Xvfb's input comes
// through XTEST, so a second guard that counts no device as injecting
// stands in for a person at the host.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <memory>

#include "session/host/x11_input_injector.h"
#include "session/host/x11_local_input_guard.h"
#include "session/input/remote_input_handler.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

TEST(X11LocalInputGuardTest, RealPressesReleaseWhatTheControllerHolds) {
  orvan::test::XvfbDisplay host(320, 240);
  ASSERT_TRUE(host.ok()) << host.error();
  std::string error;
  auto injector = X11InputInjector::Open(host.name(), &error);
  ASSERT_NE(injector, nullptr) << error;
  RemoteInputHandler handler(injector.get(), [] { return std::nullopt; });
  handler.setAuthorizedPeer("ctl");

  std::atomic<int> fromInjection{0};
  X11LocalInputGuard guard(host.name(), [&](X11LocalInputGuard::Kind) { ++fromInjection; });
  std::atomic<int> local{0};
  std::atomic<int> localButtons{0};
  X11LocalInputGuard person(host.name(), [&](X11LocalInputGuard::Kind kind) {
    ++local;
    if (kind == X11LocalInputGuard::Kind::kButtonPress) ++localButtons;
  }, "no device has this name");
  ASSERT_TRUE(guard.start());
  ASSERT_TRUE(person.start());

  // The controller holds Shift: only the stand-in counts it as local.
  ASSERT_TRUE(handler.handleInputEvent("ctl", orvan::kInputEventKeyboard, {}, {}, {}, {160, 1, 1}));
  ASSERT_TRUE(WaitUntil([&] { return local.load() == 1 && guard.pressesSeen() == 1; }));
  EXPECT_EQ(fromInjection.load(), 0);
  ASSERT_TRUE(handler.holdsInput());

  // A button press and a wheel click: the wheel is not input to guard against.
  injector->button(5, true);
  injector->button(5, false);
  injector->button(1, true);
  injector->button(1, false);
  ASSERT_TRUE(WaitUntil([&] { return localButtons.load() == 1 && guard.pressesSeen() == 3; }));
  EXPECT_EQ(fromInjection.load(), 0);

  guard.stop();
  person.stop();
  EXPECT_FALSE(guard.running());
  handler.releaseAllInput("本机真实输入 type=10");
  EXPECT_FALSE(handler.holdsInput());
}

TEST(X11LocalInputGuardTest, UnreachableDisplayIsRefused) {
  X11LocalInputGuard guard(":9876", nullptr);
  EXPECT_FALSE(guard.start());
}

}  // namespace
}  // namespace kestov
