// The region selector's overlay driven by synthesised input on Xvfb.
#include "platform/region_selector.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None) clash with it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "orvan/main_queue.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace orvan::internal {
namespace {

using test::Rgb;
using test::WaitUntil;
using test::XvfbDisplay;

struct Result {
  bool cancelled;
  int32_t x, y, width, height;
  uint32_t screenId;
};

void Record(void* userData, bool cancelled, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t screenId) {
  static_cast<std::vector<Result>*>(userData)->push_back({cancelled, x, y, width, height, screenId});
}

class RegionSelectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new XvfbDisplay(320, 200);
    if (!x_->ok()) return;
    x_->createWindowAt(0, 0, 320, 200, {200, 100, 50});
    x_->setMonitor("LEFT", 0, 0, 160, 200);
    x_->setMonitor("RIGHT", 160, 0, 160, 200);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(x_->ok()) << x_->error(); }

  // Shows the selector and waits until it takes input.
  void show() {
    const bool wasShowing = RegionSelectorShowing();
    ShowRegionSelector(x_->name(), Record, &results_);
    if (!wasShowing) {
      ASSERT_TRUE(WaitUntil([] { return RegionSelectorShowing(); }));
    }
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(x_->display(), -1, x, y, CurrentTime);
    XSync(x_->display(), False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(x_->display(), 1, down ? True : False, CurrentTime);
    XSync(x_->display(), False);
  }
  void drag(int x0, int y0, int x1, int y1) {
    moveTo(x0, y0);
    button(true);
    moveTo((x0 + x1) / 2, (y0 + y1) / 2);
    moveTo(x1, y1);
    button(false);
  }
  // Runs the main queue until `count` results came.
  bool waitForResults(size_t count) {
    return WaitUntil([&] {
      MainQueue::runPending();
      return results_.size() >= count;
    });
  }
  uint32_t idOf(const char* monitor) { return static_cast<uint32_t>(XInternAtom(x_->display(), monitor, False)); }

  static XvfbDisplay* x_;
  std::vector<Result> results_;
};

XvfbDisplay* RegionSelectorTest::x_ = nullptr;

TEST_F(RegionSelectorTest, DragGivesTheRectangleOnItsMonitor) {
  show();
  // The overlay shows the screen dimmed.
  const Rgb dimmed = x_->capture(DefaultRootWindow(x_->display())).at(100, 150);
  EXPECT_EQ(dimmed.r, 120);
  EXPECT_EQ(dimmed.g, 60);
  EXPECT_EQ(dimmed.b, 30);
  // Dragged backwards, on the right monitor.
  moveTo(290, 100);
  button(true);
  moveTo(190, 40);
  // While dragging the selection shows undimmed.
  ASSERT_TRUE(WaitUntil([&] { return x_->capture(DefaultRootWindow(x_->display())).at(240, 70).r == 200; }));
  button(false);
  ASSERT_TRUE(waitForResults(1));
  const Result& r = results_[0];
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.x, 30);
  EXPECT_EQ(r.y, 40);
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(r.height, 60);
  EXPECT_EQ(r.screenId, idOf("RIGHT"));
  EXPECT_TRUE(WaitUntil([] { return !RegionSelectorShowing(); }));
}

TEST_F(RegionSelectorTest, EscapeTinyDragsAndNewRequestsCancel) {
  // Escape.
  show();
  const KeyCode escape = XKeysymToKeycode(x_->display(), XK_Escape);
  XTestFakeKeyEvent(x_->display(), escape, True, CurrentTime);
  XTestFakeKeyEvent(x_->display(), escape, False, CurrentTime);
  XSync(x_->display(), False);
  ASSERT_TRUE(waitForResults(1));
  // A drag 9 pixels wide.
  ASSERT_TRUE(WaitUntil([] { return !RegionSelectorShowing(); }));
  show();
  drag(20, 20, 29, 150);
  ASSERT_TRUE(waitForResults(2));
  // A second request while one is open: the first is cancelled, the second
  // still takes a selection.
  ASSERT_TRUE(WaitUntil([] { return !RegionSelectorShowing(); }));
  show();
  show();
  ASSERT_TRUE(waitForResults(3));
  ASSERT_TRUE(WaitUntil([] { return RegionSelectorShowing(); }));
  drag(10, 10, 60, 80);
  ASSERT_TRUE(waitForResults(4));

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results_[i].cancelled);
    EXPECT_EQ(results_[i].width, 0);
    EXPECT_EQ(results_[i].screenId, results_[0].screenId);  // the primary display
  }
  EXPECT_FALSE(results_[3].cancelled);
  EXPECT_EQ(results_[3].width, 50);
  EXPECT_EQ(results_[3].height, 70);
  EXPECT_EQ(results_[3].screenId, idOf("LEFT"));
}

}  // namespace
}  // namespace orvan::internal
