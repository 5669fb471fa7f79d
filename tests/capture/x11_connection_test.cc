// Our X connections opened, set up and closed on several threads at once, as
// the host's capture, watchers and injector do around a grant.
#include "platform/linux/x11_connection.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None) clash with it.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/xvfb_display.h"

namespace orvan::internal {
namespace {

using test::XvfbDisplay;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 150;

// One user's first calls on a fresh connection: libXext's extensions
// (RandR, Damage, XShm, XTest, Shape...) each sign the connection up in that
// library's process-wide bookkeeping, which its close takes apart again.
bool SetUpExtensions(Display* display, int kind) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  switch (kind) {
    case 0:  // screen capture
      return XFixesQueryExtension(display, &eventBase, &errorBase) &&
             XDamageQueryExtension(display, &eventBase, &errorBase) &&
             XRRQueryExtension(display, &eventBase, &errorBase) && XShmQueryExtension(display) &&
             XScreenSaverQueryExtension(display, &eventBase, &errorBase);
    case 1:  // display change watch
      if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
      XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
      return true;
    case 2:  // input injection
      return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    default:  // overlays and window capture
      return XShapeQueryExtension(display, &eventBase, &errorBase) &&
             XCompositeQueryExtension(display, &eventBase, &errorBase);
  }
}

// Before connections took turns at libXext's bookkeeping, one thread's close
// could free it while another's set-up wrote into it: the heap broke within
// a few hundred rounds ("malloc(): unaligned tcache chunk detected").
TEST(X11ConnectionTest, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  XInitThreads();  // as the application's main() does
  XvfbDisplay x(64, 64);
  ASSERT_TRUE(x.ok()) << x.error();
  std::atomic<int> opened{0};
  std::atomic<int> setUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        _XDisplay* display = OpenX11Connection(x.name());
        if (display == nullptr) continue;
        ++opened;
        if (SetUpExtensions(display, (t + round) % 4)) ++setUp;
        XSync(display, False);
        CloseX11Connection(display);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), kThreads * kRoundsPerThread);
  EXPECT_EQ(setUp.load(), kThreads * kRoundsPerThread);
}

// A connection whose server went without our noticing learns it in its own
// close, which frees it: the next connection that gets its address must not
// count as lost (a capture would end the moment it started).
TEST(X11ConnectionTest, AConnectionClosedAfterItsServerWentLeavesNoMarkOnTheNextOneAtItsAddress) {
  XvfbDisplay going(64, 64);
  XvfbDisplay next(64, 64);
  ASSERT_TRUE(going.ok()) << going.error();
  ASSERT_TRUE(next.ok()) << next.error();
  _XDisplay* first = OpenX11Connection(going.name());
  ASSERT_NE(first, nullptr);
  going.stopServer();
  ASSERT_FALSE(X11ConnectionLost(first));  // nothing asked of the server yet
  CloseX11Connection(first);
  EXPECT_FALSE(X11ConnectionLost(first));  // the address is free for others

  // The heap hands the freed block to a connection opened soon after.
  std::vector<_XDisplay*> opened;
  for (int i = 0; i < 8; ++i) {
    opened.push_back(OpenX11Connection(next.name()));
    ASSERT_NE(opened.back(), nullptr);
    if (opened.back() == first) break;
  }
  for (_XDisplay* display : opened) {
    EXPECT_FALSE(X11ConnectionLost(display)) << (display == first ? "at the closed one's address" : "elsewhere");
    CloseX11Connection(display);
  }
}

}  // namespace
}  // namespace orvan::internal
