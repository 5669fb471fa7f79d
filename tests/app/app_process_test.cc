// kestovvexi as a process: host single instance, orderly quit, restart
// status, the GUI's window on a display of the test's own.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_process.h"
#include "app_test_env.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov::test {
namespace {

using namespace std::chrono_literals;
using orvan::test::ReadFile;
using orvan::test::WaitUntil;

bool Contains(const std::string& path, const std::string& text) {
  return ReadFile(path).find(text) != std::string::npos;
}

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env.error(), "");
    env.apply();
  }
  // The host has taken its lock and built its menu.
  bool startHost(AppProcess& host, const std::string& log) {
    return host.start({"--host"}, log, {{"KESTOVVEXI_TEST_HOOKS", "1"}}) &&
           WaitUntil([&] { return Contains(log, "[host] 以被控端常驻启动"); }, 30s);
  }
  AppTestEnv env{{.display = true, .bus = true}};
};

TEST_F(HostProcessTest, SecondHostYieldsWithStatusZeroAndTheFirstStays) {
  AppProcess first, second;
  std::string log1 = env.home() + "/host1.log", log2 = env.home() + "/host2.log";
  ASSERT_TRUE(startHost(first, log1)) << ReadFile(log1);
  ASSERT_TRUE(second.start({"-host"}, log2));
  EXPECT_EQ(second.waitExit(30s), 0);
  EXPECT_TRUE(Contains(log2, "DUPLICATE_LOGIN")) << ReadFile(log2);
  EXPECT_FALSE(first.waitExit(200ms)) << "the first host must keep running";
}

TEST_F(HostProcessTest, SigtermQuitsInOrderWithStatusZero) {
  AppProcess host;
  std::string log = env.home() + "/host.log";
  ASSERT_TRUE(startHost(host, log)) << ReadFile(log);
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30s), 0);
  EXPECT_TRUE(Contains(log, "[host] 收到 SIGTERM,离开频道后退出")) << ReadFile(log);
  // Its log file is in the folder the test gave it, complete.
  std::vector<std::string> logFiles;
  for (const auto& entry : std::filesystem::directory_iterator(env.logDir())) {
    if (entry.path().filename().string().rfind("host_", 0) == 0) logFiles.push_back(entry.path());
  }
  ASSERT_EQ(logFiles.size(), 1u);
  EXPECT_TRUE(Contains(logFiles[0], "[host] 收到 SIGTERM,离开频道后退出")) << ReadFile(logFiles[0]);
  // The lock went with it: a new host starts.
  AppProcess next;
  ASSERT_TRUE(startHost(next, env.home() + "/next.log"));
}

TEST_F(HostProcessTest, RestartRequestExitsWithSeventyFive) {
  AppProcess host;
  std::string log = env.home() + "/host.log";
  ASSERT_TRUE(startHost(host, log)) << ReadFile(log);
  std::string out;
  ASSERT_EQ(orvan::test::RunCommand("dbus-send --session --type=signal /com/orvan/kestovvexi "
                                    "com.orvan.kestovvexi.Notifications.Posted "
                                    "string:com.orvan.kestovvexi.test.restart",
                                    out),
            0);
  EXPECT_EQ(host.waitExit(30s), 75);
  EXPECT_TRUE(Contains(log, "[host] 已收场,退出等待拉起"));
  // Started by hand, not by the service manager: it says so.
  EXPECT_TRUE(Contains(log, "退出后不会自动起来"));
}

TEST_F(HostProcessTest, ConfigurationFileAndProxyChoice) {
  // A running host makes each case a second instance that logs its start and yields.
  AppProcess first;
  ASSERT_TRUE(startHost(first, env.home() + "/first.log"));
  orvan::test::TempDir dir;
  std::string with_proxy = dir.write("with_proxy.json", "{ // comment\n \"proxy\": {\"addr\": \"http://127.0.0.1:9\"},\n}");
  std::string without = dir.write("without.json", "{\"push\": {\"domain\": \"file.vhost\"}}");
  struct Case {
    std::string config;  // VEXICAP_SDK_INTERNAL_CONFIG
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {with_proxy,
       {"[config] internal config: " + with_proxy + " (ret=0)",
        "[config] Trennet 入口 = 配置 [proxy].addr: http://127.0.0.1:9"}},
      {without,
       {"[config] 生效 signaling vhost=file.vhost (来自 orvan_sdk_internal.json) proxy=<空>",
        "[config] Trennet 入口 = 内置默认(生产): http://"}},
      {dir.file("missing.json"), {"[config] 未找到 orvan_sdk_internal.json, SDK 走纯生产默认值"}},
      {"", {"[config] 生效 signaling vhost=kestovvexi.orvan.net (来自 UI/内置默认值)"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AppProcess second;
    std::string log = env.home() + "/case" + std::to_string(i) + ".log";
    ASSERT_TRUE(second.start({"--host"}, log, {{"VEXICAP_SDK_INTERNAL_CONFIG", cases[i].config}}));
    ASSERT_EQ(second.waitExit(30s), 0) << ReadFile(log);
    for (auto& line : cases[i].lines) EXPECT_TRUE(Contains(log, line)) << "case " << i << ": " << line << "\n" << ReadFile(log);
  }
}

// A window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string WindowTitle(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False, utf8,
                         &type, &format, &items, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// The viewable top-level windows of the display titled `title`.
std::vector<Window> WindowsNamed(Display* display, const std::string& title) {
  std::vector<Window> found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (WindowTitle(display, children[i]) == title && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable)
      found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Whether a window named `name` lies anywhere below `window`.
bool HasDescendantNamed(Display* display, Window window, const std::string& name) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i)
    found = WindowTitle(display, children[i]) == name || HasDescendantNamed(display, children[i], name);
  if (children) XFree(children);
  return found;
}

TEST_F(HostProcessTest, StatusIconSitsInTheTrayHost) {
  orvan::test::ChildProcess trayer;
  std::string error;
  ASSERT_TRUE(trayer.spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right"}, env.home() + "/trayer.log", &error))
      << error;
  Display* display = env.display()->display();
  std::vector<Window> panels;
  // The tray host has claimed the tray and shows its panel.
  Atom tray = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(WaitUntil([&] { return XGetSelectionOwner(display, tray) != None; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return !(panels = WindowsNamed(display, "panel")).empty(); }, 30s));
  AppProcess host;
  std::string log = env.home() + "/host.log";
  ASSERT_TRUE(startHost(host, log)) << ReadFile(log);
  EXPECT_TRUE(WaitUntil([&] { return HasDescendantNamed(display, panels[0], "KestovVexi"); }, 30s));
  EXPECT_TRUE(WindowsNamed(display, "LorrumVexi 远程协助").empty());
}

// The permission line says what the display grants: without XTEST the host
// cannot play a controller's input.
TEST_F(HostProcessTest, PermissionLineSaysWhatTheDisplayGrants) {
  orvan::test::XvfbDisplay noXtest(320, 240, {"-extension", "XTEST"});
  ASSERT_TRUE(noXtest.ok()) << noXtest.error();
  const std::pair<std::string, std::string> cases[] = {
      {env.display()->name(), "屏幕录制=已授权 辅助功能=已授权"},
      {noXtest.name(), "屏幕录制=已授权 辅助功能=未授权"},
  };
  for (const auto& [display, line] : cases) {
    SCOPED_TRACE(display);
    AppProcess host;
    const std::string log = env.home() + "/host" + display.substr(1) + ".log";
    ASSERT_TRUE(host.start({"--host"}, log, {{"DISPLAY", display}}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(log, "[host] 权限状态: " + line); }, 30s)) << ReadFile(log);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(30s), 0);
  }
}

TEST_F(HostProcessTest, StatusWindowWithoutATrayHost) {
  AppProcess host;
  std::string log = env.home() + "/host.log";
  ASSERT_TRUE(startHost(host, log)) << ReadFile(log);
  EXPECT_TRUE(WaitUntil([&] { return !WindowsNamed(env.display()->display(), "LorrumVexi 远程协助").empty(); }, 30s));
}

TEST(GuiProcess, ShowsItsHomeWindowAndPublishesItsState) {
  AppTestEnv env({.display = true, .bus = true});
  ASSERT_EQ(env.error(), "");
  env.apply();
  AppProcess gui;
  std::string log = env.home() + "/gui.log";
  ASSERT_TRUE(gui.start({}, log));
  Display* display = env.display()->display();
  std::vector<Window> windows;
  ASSERT_TRUE(WaitUntil([&] { return !(windows = WindowsNamed(display, "LorrumVexi")).empty(); }, 30s))
      << ReadFile(log);
  // Something is drawn: the window is not one flat colour.
  std::set<std::tuple<int, int, int>> colours;
  ASSERT_TRUE(WaitUntil(
      [&] {
        orvan::test::Screenshot shot = env.display()->capture(windows[0]);
        colours.clear();
        for (int y = 0; y < shot.height(); y += 2)
          for (int x = 0; x < shot.width(); x += 2) colours.insert({shot.at(x, y).r, shot.at(x, y).g, shot.at(x, y).b});
        return colours.size() > 2;
      },
      30s));
  std::string prefs = env.configDir() + "/preferences.json";
  EXPECT_TRUE(WaitUntil([&] { return Contains(prefs, "\"VexiMainSessionState\""); }, 30s));
  EXPECT_TRUE(Contains(prefs, "\"pid\": " + std::to_string(gui.pid())));
  EXPECT_TRUE(Contains(log, "[权限] 本地网络:已触发检查"));
  gui.signal(SIGTERM);
  EXPECT_TRUE(gui.waitExit(30s));
}

TEST(GuiProcess, StressRunnerReportsAndQuits) {
  AppTestEnv env({.display = true, .bus = true});
  ASSERT_EQ(env.error(), "");
  env.apply();
  AppProcess gui;
  std::string log = env.home() + "/gui.log", stress = env.home() + "/stress.log";
  ASSERT_TRUE(gui.start({}, log,
                        {{"VEXI_STRESS", "1"}, {"VEXI_STRESS_ROUNDS", "2"}, {"VEXI_STRESS_CHANNEL", "123456789"},
                         {"VEXI_STRESS_JOIN_TIMEOUT_MS", "300"}, {"VEXI_STRESS_QUIT_WHILE_JOINED", "0"},
                         {"VEXI_STRESS_LOG_PATH", stress}}));
  // Without a host to pair with, both rounds time out; then the GUI quits.
  EXPECT_EQ(gui.waitExit(60s), 0) << ReadFile(log);
  EXPECT_TRUE(Contains(stress, "[vexistress] RESULT rounds=2 fail=2 secs=")) << ReadFile(stress);
  EXPECT_TRUE(Contains(stress, "[vexistress] [r2/2] 加入频道 123456789"));
}

TEST(UpdateToolMode, ArgumentsAfterTheFlagGoToTheUpdateTool) {
  AppTestEnv env({.display = false, .bus = false});
  env.apply();
  AppProcess tool;
  std::string log = env.home() + "/tool.log";
  ASSERT_TRUE(tool.start({"--host", "--update-check", "--selftest"}, log));
  // The updater's self-test: rollout hash and version comparison.
  EXPECT_EQ(tool.waitExit(30s), 0) << ReadFile(log);
  // Never the host: no lock, no host log line.
  EXPECT_FALSE(Contains(log, "[host]")) << ReadFile(log);
}

}  // namespace
}  // namespace kestov::test
