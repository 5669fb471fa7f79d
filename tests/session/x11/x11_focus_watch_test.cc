// The host's foreground window as a window manager announces it
// (_NET_ACTIVE_WINDOW on the root), on a real X server with two XRandR
// monitors; the test plays the window manager.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>
//
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "session/host/x11_focus_watch.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

class X11FocusWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    x_.setMonitor("LEFT", 0, 0, 640, 480);
    x_.setMonitor("RIGHT", 640, 0, 640, 480);
    watch_ = std::make_unique<X11FocusWatch>(x_.name(), [this](const FocusWindow& window) {
      std::lock_guard<std::mutex> lock(lock_);
      last_ = window;
      ++reports_;
    });
    ASSERT_TRUE(watch_->start());
    ASSERT_TRUE(orvan::test::WaitUntil([&] { return reports() >= 1; }));  // the first look
  }

  Atom atom(const char* name) { return XInternAtom(x_.display(), name, False); }

  Window window(int x, int y, int width, int height) {
    Window w = x_.createWindowAt(x, y, width, height, {20, 40, 60});
    return w;
  }
  void setUtf8Title(Window w, const std::string& title) {
    XChangeProperty(x_.display(), w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  }
  void setCardinal(Window w, const char* property, Atom type, unsigned long value) {
    XChangeProperty(x_.display(), w, atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  // What a window manager does when it activates a window.
  FocusWindow activate(Window w) {
    const int before = reports();
    setCardinal(DefaultRootWindow(x_.display()), "_NET_ACTIVE_WINDOW", XA_WINDOW, w);
    XSync(x_.display(), False);
    EXPECT_TRUE(orvan::test::WaitUntil([&] { return reports() > before; }));
    std::lock_guard<std::mutex> lock(lock_);
    return last_.value_or(FocusWindow{});
  }
  int reports() {
    std::lock_guard<std::mutex> lock(lock_);
    return reports_;
  }

  orvan::test::XvfbDisplay x_{1280, 480};
  std::unique_ptr<X11FocusWatch> watch_;
  std::mutex lock_;
  std::optional<FocusWindow> last_;
  int reports_ = 0;
};

TEST_F(X11FocusWatchTest, ReportsTheActivatedWindowWithTitleAndMonitor) {
  const Window editor = window(700, 100, 300, 200);
  setUtf8Title(editor, "Ünïcode — editor");
  FocusWindow seen = activate(editor);
  EXPECT_EQ(seen.window, editor);
  EXPECT_EQ(seen.title, "Ünïcode — editor");
  EXPECT_EQ(seen.screenId, static_cast<uint32_t>(atom("RIGHT")));
  EXPECT_EQ(seen.x, 700);
  EXPECT_EQ(seen.width, 300);
  EXPECT_FALSE(seen.ours);
  EXPECT_FALSE(seen.desktopWindow);

  // WM_NAME (Latin-1) when there is no _NET_WM_NAME.
  const Window old = window(10, 10, 200, 100);
  XStoreName(x_.display(), old, "caf\xe9");
  seen = activate(old);
  EXPECT_EQ(seen.title, "café");
  EXPECT_EQ(seen.screenId, static_cast<uint32_t>(atom("LEFT")));

  // No active window, and one that is gone.
  EXPECT_EQ(activate(None).window, 0u);
  const Window gone = window(10, 10, 100, 100);
  x_.destroyWindow(gone);
  EXPECT_EQ(activate(gone).window, 0u);
}

TEST_F(X11FocusWatchTest, MarksOurOwnAndTheDesktopsWindows) {
  const Window mine = window(700, 100, 300, 200);
  setCardinal(mine, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
  EXPECT_TRUE(activate(mine).ours);
  // The same program in another process (the GUI beside the host).
  const Window gui = window(700, 100, 300, 200);
  XClassHint hint{const_cast<char*>("kestovvexi"), const_cast<char*>("KestovVexi")};
  XSetClassHint(x_.display(), gui, &hint);
  EXPECT_TRUE(activate(gui).ours);
  const Window dock = window(0, 440, 1280, 40);
  setCardinal(dock, "_NET_WM_WINDOW_TYPE", XA_ATOM, atom("_NET_WM_WINDOW_TYPE_DOCK"));
  EXPECT_TRUE(activate(dock).desktopWindow);
  const Window other = window(700, 100, 300, 200);
  setCardinal(other, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()) + 1);
  const FocusWindow seen = activate(other);
  EXPECT_FALSE(seen.ours);
  EXPECT_FALSE(seen.desktopWindow);
}

}  // namespace
}  // namespace kestov
