// The home window's recent devices in the GUI process itself: the real
// session windows (InstallSessionWindows) on an Xvfb display and a D-Bus
// session bus of the test's own (started by main below). No signaling URL
// or signing key is configured, so each join stops at its token, on no
// network.
#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_env.h"
#include "home/home_view.h"
#include "platform/cross_process_notifier.h"
#include "platform/qt_main_queue.h"
#include "session/wiring/session_window_impl.h"
#include "shell/app_delegate.h"
#include "shell/channel_settings.h"
#include "shell/session_window.h"

namespace kestov {
namespace {

using namespace std::chrono_literals;

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A control session's join puts its device first among the recent devices,
// and the home window shows the new order at once, whichever window joined:
// a window that joins again (its reconnect) moves its device back to the
// front without the home window being asked to reload.
TEST(RecentDevicesGui, AJoinPutsTheDeviceFirstInTheHomeWindow) {
  AppServices services;
  services.prefs = ChannelSettings::sharedPreferences();
  services.secrets = ChannelSettings::sharedSecrets();
  services.notifier = CreateDbusNotifier();
  AppDelegate gui(false, services);
  ASSERT_TRUE(gui.applicationDidFinishLaunching());
  QWidget* home = gui.mainWindowController()->window();
  ASSERT_TRUE(PumpUntil([&] { return home->isVisible(); }));
  // The view has no meta-object of its own: found by its C++ type.
  VexiHomeView* view = nullptr;
  for (QWidget* child : home->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<VexiHomeView*>(child)) view = found;
  }
  ASSERT_NE(view, nullptr);
  auto shown = [&] { return view->model().recent(); };
  EXPECT_TRUE(shown().empty());

  gui.openControlSessionForDevice("123456789");
  gui.openControlSessionForDevice("222222222");
  using Ids = std::vector<std::string>;
  EXPECT_TRUE(PumpUntil([&] { return shown() == Ids{"222222222", "123456789"}; }))
      << "shown: " << ::testing::PrintToString(shown());
  EXPECT_EQ(ChannelSettings::shared().recentChannelIds(), (Ids{"222222222", "123456789"}));

  ASSERT_EQ(gui.controlSessions().size(), 2u);
  gui.controlSessions()[0]->joinChannel();
  EXPECT_TRUE(PumpUntil([&] { return shown() == Ids{"123456789", "222222222"}; }))
      << "shown: " << ::testing::PrintToString(shown());

  while (!gui.controlSessions().empty()) {
    const size_t before = gui.controlSessions().size();
    gui.controlSessions().front()->window()->close();
    ASSERT_TRUE(PumpUntil([&] { return gui.controlSessions().size() == before - 1; }));
  }
  home->close();
  EXPECT_EQ(gui.applicationWillTerminate(), 0);
}

}  // namespace
}  // namespace kestov

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  kestov::test::AppTestEnv env({.display = true, .bus = true});
  if (!env.error().empty()) {
    fprintf(stderr, "test environment: %s\n", env.error().c_str());
    return 1;
  }
  env.apply();
  QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  kestov::BindMainQueueToQt();
  kestov::InstallSessionWindows();
  const int status = RUN_ALL_TESTS();
  kestov::UnbindMainQueueFromQt();
  return status;
}
