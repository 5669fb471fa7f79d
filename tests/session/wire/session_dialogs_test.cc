// The host's system dialogs between the two applications: the host on an
// Xvfb with an accessibility bus, kestov-test-prompt there as an
// agent, the controller listing it and pressing its buttons; the prompt is
// no program the system installed, so the stored login password is never
// filled into it. The prompt says what it got.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "session/wire/session_harness.h"
#include "support/accessibility_bus.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

constexpr int kStartMs = 90000;
constexpr int kEventMs = 30000;
constexpr const char* kLoginPassword = "host-login 7";

class SessionDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }

  // The host's secret store (a file where no Secret Service runs) with the
  // login password the remote-unlock setting stores, or without it.
  std::string hostDataWithPassword(bool stored) {
    const std::string folder = data_.path() + "/KestovVexi";
    ::mkdir(folder.c_str(), 0700);
    if (stored) {
      std::ofstream(folder + "/secrets.json")
          << "{\"com.orvan.kestovvexi.remote-unlock/login\":\"" << kLoginPassword << "\"}";
      ::chmod((folder + "/secrets.json").c_str(), 0600);
    }
    return data_.path();
  }

  SessionHarnessOptions options(bool stored) {
    SessionHarnessOptions o;
    o.hostEnv = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "XDG_RUNTIME_DIR=" + bus_.runtimeDir(),
                 "VEXI_DIALOG_AGENTS=kestov-test-prompt", "XDG_DATA_HOME=" + hostDataWithPassword(stored)};
    // The controller reads the host's PIN from the same store, as on one machine.
    o.controllerEnv = {"XDG_DATA_HOME=" + data_.path()};
    return o;
  }

  // The prompt on the host's display, shown on the accessibility bus.
  bool openPrompt(SessionHarness& session) {
    std::string error;
    return prompt_.spawn({"/usr/bin/env", "DISPLAY=" + session.hostDisplay().name(),
                          "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "XDG_RUNTIME_DIR=" + bus_.runtimeDir(),
                          "QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", KESTOV_TEST_PROMPT, "--text",
                          "需要认证才能更改网络设置", "--buttons", "取消,认证", "--password"},
                         logs_.file("prompt.log"), &error) &&
           prompt_.readLinesUntil([](const std::string& line) { return line == "shown"; }, kEventMs);
  }
  std::vector<std::string> promptPress() {
    std::vector<std::string> lines;
    prompt_.readLinesUntil(
        [&](const std::string& line) {
          lines.push_back(line);
          return lines.size() == 2;
        },
        kEventMs);
    return lines;
  }
  // Host and controller paired, the prompt opened on the host and listed at
  // the controller by the host's own scans.
  void pairAndListPrompt(SessionHarness& session) {
    std::string error;
    ASSERT_TRUE(session.startHost(&error)) << error;
    ASSERT_TRUE(session.startController(&error)) << error;
    ASSERT_TRUE(session.waitForPairOk(kStartMs)) << session.controllerLog();
    ASSERT_TRUE(openPrompt(session));
    ASSERT_TRUE(orvan::test::WaitUntil(
        [&] { return logHas(session.controllerLog(), "对方有 1 个系统弹窗,可以在「更多」里处理"); },
        std::chrono::milliseconds(kEventMs)))
        << session.controllerLog() << "\nthe host:\n" << session.hostLog();
  }
  static bool logHas(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

  orvan::test::AccessibilityBus bus_;
  orvan::test::TempDir data_;
  orvan::test::TempDir logs_;
  orvan::test::ChildProcess prompt_;
};

TEST_F(SessionDialogsTest, HostPromptOfAProgramTheSystemDidNotInstallIsPressedWithoutThePassword) {
  // The prompt runs from the build folder: whatever name it has, it is no
  // authentication agent the system installed, so the stored login password
  // is not offered and never reaches it.
  SessionHarness session(options(true));
  pairAndListPrompt(session);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session.sendCommand("dialog press 0,1"));
  EXPECT_EQ(promptPress(), (std::vector<std::string>{"pressed=认证 dialog=0", "password="}));
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return logHas(session.controllerLog(), "已处理对方的系统弹窗"); },
                                     std::chrono::milliseconds(kEventMs)))
      << session.controllerLog();
  EXPECT_FALSE(logHas(session.hostLog(), "(已填开机密码)")) << session.hostLog();
  // The password is in no log, and the dialog's text is not logged either.
  for (const std::string& log : {session.hostLog(), session.controllerLog()}) {
    EXPECT_FALSE(logHas(log, kLoginPassword));
    EXPECT_FALSE(logHas(log, "需要认证才能更改网络设置"));
  }
}

TEST_F(SessionDialogsTest, WithoutStoredPasswordThePromptIsListedAndCancelled) {
  SessionHarness session(options(false));
  pairAndListPrompt(session);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session.sendCommand("dialog press 0,0"));
  EXPECT_EQ(promptPress(), (std::vector<std::string>{"pressed=取消 dialog=0", "password="}));
}

}  // namespace
}  // namespace kestov::test
