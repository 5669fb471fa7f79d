// The remote dock end to end: host and controller are kestovvexi processes
// on two Xvfb servers paired through orvan-signal. The host's display has no
// window manager, so the host lists the mapped top-level windows with a
// WM_CLASS. Its favourite is a .desktop entry of this test that starts
// xmessage; the test itself plays a running application with an icon.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "session/wire/session_harness.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

constexpr int kStartMs = 90000;
constexpr int kDockMs = 20000;
constexpr const char* kListLine = "[远程程序坞] 列表:";

// The last dock list the controller showed.
std::string LastList(const std::string& log) {
  const size_t at = log.rfind(kListLine);
  if (at == std::string::npos) return {};
  return log.substr(at, log.find('\n', at) - at);
}

// The top-level window of `display` whose WM_CLASS instance is `instance`.
Window FindByInstance(Display* display, const std::string& instance) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(display, children[i], &hint)) continue;
    if (hint.res_name && instance == hint.res_name) found = children[i];
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return found;
}

// The window the root's _NET_ACTIVE_WINDOW names, or 0.
Window ActiveWindow(Display* display) {
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window current = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &items,
                         &after, &data) == Success && data && items == 1) {
    current = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return current;
}

// Whether the WM_CLASS instance of `window` is `instance`.
bool HasInstance(Display* display, Window window, const std::string& instance) {
  XClassHint hint{};
  if (window == 0 || !XGetClassHint(display, window, &hint)) return false;
  const bool same = hint.res_name && instance == hint.res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

class SessionDockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ::mkdir(dir_.file("share").c_str(), 0700);
    ::mkdir(dir_.file("share/applications").c_str(), 0700);
    favourite_ = dir_.file("share/applications/dockprobe.desktop");
    std::ofstream(favourite_) << "[Desktop Entry]\nType=Application\nName=消息探针\n"
                              << "Exec=xmessage -name dockprobe -geometry +40+40 \"dock probe %U\"\n"
                              << "StartupWMClass=dockprobe\n";
    SessionHarnessOptions options;
    options.hostEnv = {"KESTOVVEXI_DOCK_FAVORITES=" + favourite_, "XDG_DATA_DIRS=" + dir_.file("share")};
    session_ = std::make_unique<SessionHarness>(options);
    std::string error;
    ASSERT_TRUE(session_->startHost(&error)) << error;
    ASSERT_TRUE(session_->startController(&error)) << error;
    ASSERT_TRUE(session_->waitForPairOk(kStartMs)) << session_->controllerLog();
  }

  bool waitList(const std::function<bool(const std::string&)>& match) {
    return orvan::test::WaitUntil([&] { return match(LastList(session_->controllerLog())); },
                                  std::chrono::milliseconds(kDockMs));
  }
  std::string logs() { return "controller:\n" + session_->controllerLog() + "\nhost:\n" + session_->hostLog(); }

  orvan::test::TempDir dir_;
  std::string favourite_;
  std::unique_ptr<SessionHarness> session_;
};

TEST_F(SessionDockTest, TheStripFollowsTheHostsApplicationsAndAClickStartsOrRaisesOne) {
  ASSERT_TRUE(waitList([](const std::string& l) { return l.find(" 消息探针") != std::string::npos; })) << logs();
  EXPECT_EQ(LastList(session_->controllerLog()).find("消息探针(运行)"), std::string::npos);

  // An application starts at the host: a window with a class, a title and an icon.
  orvan::test::XvfbDisplay& hostDisplay = session_->hostDisplay();
  Display* host = hostDisplay.display();
  const Window app = hostDisplay.createWindowAt(300, 200, 200, 120, {200, 40, 40});
  XClassHint hint{const_cast<char*>("iconapp"), const_cast<char*>("IconApp")};
  XSetClassHint(host, app, &hint);
  const char* title = "图标程序";
  XChangeProperty(host, app, XInternAtom(host, "_NET_WM_NAME", False), XInternAtom(host, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(host, app, XInternAtom(host, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  std::vector<unsigned long> icon = {16, 16};
  for (int i = 0; i < 256; ++i) icon.push_back(0xff2080e0UL);
  XChangeProperty(host, app, XInternAtom(host, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  // Mapped again so that the host sees it with its properties in place.
  XUnmapWindow(host, app);
  XMapWindow(host, app);
  XSync(host, False);
  EXPECT_TRUE(waitList([](const std::string& l) { return l.find("图标程序(运行)[图标]") != std::string::npos; }))
      << logs();

  // It quits.
  XDestroyWindow(host, app);
  XSync(host, False);
  EXPECT_TRUE(waitList([](const std::string& l) {
    return !l.empty() && l.find("图标程序") == std::string::npos && l.find("消息探针") != std::string::npos;
  })) << logs();

  // A click on the favourite starts it from its .desktop entry.
  ASSERT_TRUE(session_->sendCommand("dock click 0"));
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return FindByInstance(host, "dockprobe") != 0; },
                                     std::chrono::milliseconds(kDockMs)))
      << logs();
  EXPECT_TRUE(waitList([](const std::string& l) { return l.find("消息探针(运行)") != std::string::npos; })) << logs();

  // Running: a click raises it (the host sets the active window itself on a
  // display without a window manager).
  ASSERT_TRUE(session_->sendCommand("dock click 0"));
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] {
        const Window current = ActiveWindow(host);
        return current != 0 && current == FindByInstance(host, "dockprobe");
      },
      std::chrono::milliseconds(kDockMs)))
      << logs();
  // The host's log line may land after the window it raised.
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_->hostLog().find("[远程程序坞] 点 dockprobe.desktop:激活 0") != std::string::npos; },
      std::chrono::milliseconds(kDockMs)))
      << logs();
}

TEST_F(SessionDockTest, UnderAWindowManagerItsClientListAndActivationAreUsed) {
  // openbox keeps _NET_CLIENT_LIST and acts on _NET_ACTIVE_WINDOW requests.
  orvan::test::ChildProcess windowManager;
  std::string error;
  ASSERT_TRUE(windowManager.spawn({"/usr/bin/env", "DISPLAY=" + session_->hostDisplay().name(),
                                   "XDG_CONFIG_HOME=" + dir_.file("wm"), "openbox", "--sm-disable"},
                                  dir_.file("openbox.log"), &error))
      << error;
  Display* host = session_->hostDisplay().display();
  const Atom clientList = XInternAtom(host, "_NET_CLIENT_LIST", False);
  ASSERT_TRUE(orvan::test::WaitUntil(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(host, DefaultRootWindow(host), clientList, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data);
        if (data) XFree(data);
        return type != 0;
      },
      std::chrono::milliseconds(kDockMs)));
  ASSERT_TRUE(waitList([](const std::string& l) { return l.find(" 消息探针") != std::string::npos; })) << logs();

  ASSERT_TRUE(session_->sendCommand("dock click 0"));
  EXPECT_TRUE(waitList([](const std::string& l) { return l.find("消息探针(运行)") != std::string::npos; })) << logs();
  // Another window comes to the front; a click asks the window manager for the probe.
  const Window other = session_->hostDisplay().createWindowAt(10, 10, 100, 100, {10, 200, 10});
  XClassHint hint{const_cast<char*>("other"), const_cast<char*>("Other")};
  XSetClassHint(host, other, &hint);
  XSync(host, False);
  ASSERT_TRUE(session_->sendCommand("dock click 0"));
  EXPECT_TRUE(orvan::test::WaitUntil(
      [&] { return session_->hostLog().find("[远程程序坞] 点 dockprobe.desktop:激活 0") != std::string::npos; },
      std::chrono::milliseconds(kDockMs)))
      << logs();
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return HasInstance(host, ActiveWindow(host), "dockprobe"); },
                                     std::chrono::milliseconds(kDockMs)))
      << logs();
  windowManager.stop();
}

}  // namespace
}  // namespace kestov::test
