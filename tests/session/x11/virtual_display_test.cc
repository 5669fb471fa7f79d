// The host's own X server when it has no display: started, used through
// $DISPLAY, stopped again.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "session/host/virtual_display_manager.h"
#include "support/wait_until.h"

namespace kestov {
namespace {

// Keeps $DISPLAY and the mode variable as the test found them.
class VirtualDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Get("DISPLAY");
    savedMode_ = Get("VEXI_CAPTURE_VIRTUAL_DISPLAY");
    savedAuthority_ = Get("XAUTHORITY");
    unsetenv("DISPLAY");
    unsetenv("VEXI_CAPTURE_VIRTUAL_DISPLAY");
  }
  void TearDown() override {
    Put("DISPLAY", saved_);
    Put("VEXI_CAPTURE_VIRTUAL_DISPLAY", savedMode_);
    Put("XAUTHORITY", savedAuthority_);
  }
  static std::optional<std::string> Get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void Put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  VirtualDisplayManager makeManager() {
    return VirtualDisplayManager([this](const std::string& text, bool exclusive) { notices_.push_back({text, exclusive}); },
                                 [this] { return realDisplay_; }, "/usr/bin/Xvfb");
  }

  std::optional<std::string> saved_;
  std::optional<std::string> savedMode_;
  std::optional<std::string> savedAuthority_;
  bool realDisplay_ = false;
  std::vector<std::pair<std::string, bool>> notices_;
};

TEST_F(VirtualDisplayTest, HeadlessHostGetsADisplayUntilARealOneIsBack) {
  VirtualDisplayManager manager = makeManager();
  ASSERT_TRUE(manager.ensureDisplay());
  ASSERT_FALSE(manager.displayName().empty());
  EXPECT_EQ(Get("DISPLAY"), manager.displayName());
  Display* display = XOpenDisplay(manager.displayName().c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 1920);
  EXPECT_EQ(DisplayHeight(display, DefaultScreen(display)), 1080);
  XCloseDisplay(display);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "本机没有可用显示器,已创建 LorrumVexi 虚拟屏(接上显示器或退出程序后自动移除)");

  // Asked again: the same server.
  const std::string name = manager.displayName();
  EXPECT_TRUE(manager.ensureDisplay());
  EXPECT_EQ(manager.displayName(), name);
  EXPECT_EQ(manager.retireIfOtherDisplayOnline(), "");

  // A real display is back: ours goes, $DISPLAY is as before. (Its number
  // is free again: another X server on the machine may take it at once, so
  // the server process is what is checked, not the name.)
  const pid_t server = manager.serverPid();
  realDisplay_ = true;
  EXPECT_EQ(manager.retireIfOtherDisplayOnline(), name);
  EXPECT_TRUE(manager.displayName().empty());
  EXPECT_EQ(Get("DISPLAY"), std::nullopt);
  EXPECT_EQ(manager.serverPid(), -1);
  EXPECT_NE(kill(server, 0), 0) << "the server was stopped and reaped";
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].first, "检测到其它显示器,已移除 LorrumVexi 虚拟屏");
  EXPECT_FALSE(notices_[1].second);
  EXPECT_TRUE(manager.ensureDisplay());
  EXPECT_TRUE(manager.displayName().empty());
}

void IgnoreSignal(int) {}

// Signals keep reaching the host while its server starts (children ending,
// timers): the wait for the server's display number goes on through them.
TEST_F(VirtualDisplayTest, SignalsDuringTheStartDoNotEndIt) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: poll and read return EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(self, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  VirtualDisplayManager manager = makeManager();
  const bool made = manager.ensureDisplay();
  done = true;
  interrupter.join();
  sigaction(SIGUSR2, &previous, nullptr);
  ASSERT_TRUE(made);
  EXPECT_FALSE(manager.displayName().empty());
  EXPECT_GT(manager.serverPid(), 0);
}

// Another local user has no cookie: the shared screen is not theirs to watch
// or type into.
TEST_F(VirtualDisplayTest, OnlyClientsHoldingItsCookieGetIn) {
  VirtualDisplayManager manager = makeManager();
  ASSERT_TRUE(manager.ensureDisplay());
  const std::optional<std::string> ours = Get("XAUTHORITY");
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(VirtualDisplayManager::DisplayReachable(manager.displayName()));
  setenv("XAUTHORITY", "/dev/null", 1);
  EXPECT_FALSE(VirtualDisplayManager::DisplayReachable(manager.displayName()));
  setenv("XAUTHORITY", ours->c_str(), 1);
  manager.shutdown();
  EXPECT_EQ(Get("XAUTHORITY"), savedAuthority_);
  EXPECT_NE(access(ours->c_str(), F_OK), 0) << "the cookie file is removed with the display";
}

TEST_F(VirtualDisplayTest, ModeDecidesWhetherOneIsMade) {
  setenv("VEXI_CAPTURE_VIRTUAL_DISPLAY", "off", 1);
  {
    VirtualDisplayManager manager = makeManager();
    EXPECT_TRUE(manager.ensureDisplay());
    EXPECT_TRUE(manager.displayName().empty());
  }
  setenv("VEXI_CAPTURE_VIRTUAL_DISPLAY", "force", 1);
  realDisplay_ = true;
  VirtualDisplayManager manager = makeManager();
  ASSERT_TRUE(manager.ensureDisplay());
  EXPECT_FALSE(manager.displayName().empty());
  EXPECT_EQ(manager.retireIfOtherDisplayOnline(), "");  // kept beside the real one
  manager.shutdown();
  EXPECT_EQ(Get("DISPLAY"), std::nullopt);
}

// A server that cannot start is reported at once, not taken for a display.
TEST_F(VirtualDisplayTest, ServerThatCannotStartLeavesNoDisplay) {
  VirtualDisplayManager manager([this](const std::string& text, bool exclusive) { notices_.push_back({text, exclusive}); },
                                [] { return false; }, "/nonexistent/Xvfb");
  EXPECT_FALSE(manager.ensureDisplay());
  EXPECT_TRUE(manager.displayName().empty());
  EXPECT_EQ(manager.serverPid(), -1);
  EXPECT_EQ(Get("DISPLAY"), std::nullopt);
  EXPECT_EQ(Get("XAUTHORITY"), savedAuthority_);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(VirtualDisplayTest, ServerThatEndedIsReportedAndMadeAgain) {
  VirtualDisplayManager manager = makeManager();
  ASSERT_TRUE(manager.ensureDisplay());
  const std::string name = manager.displayName();
  ASSERT_GT(manager.serverPid(), 0);
  ASSERT_EQ(kill(manager.serverPid(), SIGKILL), 0);  // the server ends by itself
  std::string retired;
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return !(retired = manager.retireIfOtherDisplayOnline()).empty(); }));
  EXPECT_EQ(retired, name);
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].first, "LorrumVexi 虚拟屏被系统断开,已移除(下次远控时重建)");
  EXPECT_TRUE(notices_[1].second);
  EXPECT_EQ(Get("DISPLAY"), std::nullopt);
  // Needed again: a new one.
  ASSERT_TRUE(manager.ensureDisplay());
  EXPECT_TRUE(VirtualDisplayManager::DisplayReachable(manager.displayName()));
}

}  // namespace
}  // namespace kestov
