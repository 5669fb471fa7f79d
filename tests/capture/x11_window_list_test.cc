// The window list with and without a window manager, on Xvfb.
#include "platform/linux/x11_window_list.h"

#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/x11_screen_list.h"
#include "support/xvfb_display.h"

namespace orvan::internal {
namespace {

using test::XvfbDisplay;

std::vector<uint64_t> Ids(const std::vector<WindowInfo>& windows) {
  std::vector<uint64_t> ids;
  for (const WindowInfo& w : windows) ids.push_back(w.windowId);
  return ids;
}

TEST(X11WindowListTest, FollowsTheClientListOrTheRootsChildren) {
  XvfbDisplay x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  Display* d = x.display();
  const Window editor = x.createWindowAt(0, 0, 120, 100, {1, 1, 1});
  XStoreName(d, editor, "notes.txt");
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
  XSetClassHint(d, editor, &hint);
  const long pid = 4242;
  XChangeProperty(d, editor, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Window terminal = x.createWindowAt(130, 0, 100, 80, {2, 2, 2});
  const Window tiny = x.createWindowAt(0, 150, 40, 40, {3, 3, 3});                 // below the size floor
  const Window popup = x.createWindowAt(100, 150, 90, 60, {4, 4, 4}, true);        // override-redirect
  const Window hidden = x.createWindowAt(200, 150, 90, 60, {5, 5, 5});
  XUnmapWindow(d, hidden);
  XSync(d, False);

  // No window manager: the root's mapped, ordinary children.
  std::vector<WindowInfo> windows = ListX11Windows(d, true);
  EXPECT_EQ(Ids(windows), (std::vector<uint64_t>{editor, terminal}));
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].title, "notes.txt");
  EXPECT_EQ(windows[0].appName, "Editor");
  EXPECT_EQ(windows[0].processId, 4242);
  EXPECT_EQ(windows[0].width, 120);
  EXPECT_EQ(windows[0].height, 100);

  // A window manager's list rules, in its order; its unmapped clients are
  // minimized ones.
  const long clients[] = {static_cast<long>(terminal), static_cast<long>(hidden), static_cast<long>(tiny)};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(clients), 3);
  XSync(d, False);
  EXPECT_EQ(Ids(ListX11Windows(d, false)), (std::vector<uint64_t>{terminal}));
  EXPECT_EQ(Ids(ListX11Windows(d, true)), (std::vector<uint64_t>{terminal, hidden}));

  // A client that vanished between the list and the reads is skipped.
  x.destroyWindow(terminal);
  EXPECT_EQ(Ids(ListX11Windows(d, true)), (std::vector<uint64_t>{hidden}));
  (void)popup;
}

TEST(X11ScreenListTest, PickScreenTakesIdThenIndexThenPrimary) {
  std::vector<ScreenInfo> screens(2);
  screens[0].id = 500;
  screens[1].id = 1;
  EXPECT_EQ(PickScreen(screens, 1)->id, 1u);   // an id wins over the same index
  EXPECT_EQ(PickScreen(screens, 0)->id, 500u);  // index
  EXPECT_EQ(PickScreen(screens, 99)->id, 500u);  // neither: the first (primary)
  EXPECT_EQ(PickScreen({}, 0), nullptr);
}

}  // namespace
}  // namespace orvan::internal
