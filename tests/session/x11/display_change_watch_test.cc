// The host's monitor-layout watch on an Xvfb server: a monitor added, moved
// or removed by another client is seen; nothing is reported without a change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/host/x11_display_change_watch.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

using namespace std::chrono_literals;

TEST(X11DisplayChangeWatchTest, MonitorsAddedMovedAndRemovedByAnotherClientAreSeen) {
  orvan::test::XvfbDisplay xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  std::atomic<int> calls{0};
  auto watch = X11DisplayChangeWatch::Start(xvfb.name(), [&] { ++calls; });
  ASSERT_NE(watch, nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, 0) << "nothing changed yet";

  int seen = 0;
  const auto nextChange = [&] {
    const bool changed = orvan::test::WaitUntil([&] { return calls > seen; }, 10s);
    seen = calls;
    return changed;
  };
  xvfb.setMonitor("LEFT", 0, 0, 640, 720);
  EXPECT_TRUE(nextChange()) << "added";
  xvfb.setMonitor("LEFT", 0, 0, 800, 720);
  EXPECT_TRUE(nextChange()) << "resized";
  XRRDeleteMonitor(xvfb.display(), DefaultRootWindow(xvfb.display()), XInternAtom(xvfb.display(), "LEFT", False));
  XSync(xvfb.display(), False);
  EXPECT_TRUE(nextChange()) << "removed";
}

TEST(X11DisplayChangeWatchTest, NoDisplayNoWatch) {
  EXPECT_EQ(X11DisplayChangeWatch::Start(":9999", [] {}), nullptr);
}

}  // namespace
}  // namespace kestov
