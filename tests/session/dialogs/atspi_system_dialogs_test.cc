// The system dialogs through a real accessibility bus: an Xvfb, a session bus
// of the test's own with the accessibility bus launcher on it, and
// kestov-test-prompt (a Qt dialog shaped like an authentication prompt)
// as the agent. The prompt itself says which button was pressed and what
// its password field held.
#include "session/dialogs/atspi_system_dialogs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/ptrace.h>
#include <thread>

#include "fake_scheduler.h"
#include "session/dialogs/dialog_worker.h"
#include "session/dialogs/host_dialog_watch.h"
#include "session/dialogs/remote_dialogs.h"
#include "support/accessibility_bus.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPromptProgram = "kestov-test-prompt";
// Generous: Qt's registration with the bus and the bus's start on a loaded
// machine; never a measure of speed.
constexpr auto kAppearWait = std::chrono::seconds(30);

// One desktop with an accessibility bus for the whole test program:
// libatspi connects once per process and stays connected.
class AccessibilityDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<orvan::test::XvfbDisplay>(1024, 768);
    if (!display_->ok()) {
      error_ = display_->error();
      return;
    }
    bus_ = std::make_unique<orvan::test::AccessibilityBus>(display_->name());
    if (!bus_->ok()) {
      error_ = bus_->error();
      return;
    }
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", bus_->runtimeDir().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_ACCESSIBILITY", "1", 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }
  void TearDown() override {
    bus_.reset();
    display_.reset();
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<orvan::test::XvfbDisplay> display_;
  std::unique_ptr<orvan::test::AccessibilityBus> bus_;
  std::string error_;
};

AccessibilityDesktop* g_desktop =
    static_cast<AccessibilityDesktop*>(::testing::AddGlobalTestEnvironment(new AccessibilityDesktop));

// kestov-test-prompt on the test's desktop.
class Prompt {
 public:
  explicit Prompt(std::vector<std::string> arguments, const std::string& program = KESTOV_TEST_PROMPT) {
    arguments.insert(arguments.begin(), program);
    std::string error;
    ok_ = process_.spawn(arguments, logs_.file("prompt.log"), &error) &&
          process_.readLinesUntil([](const std::string& line) { return line == "shown"; }, 30000);
  }
  bool ok() const { return ok_; }
  int pid() const { return process_.pid(); }
  // The lines the prompt printed for its next press ("pressed=..." and, with
  // a password field, "password=...").
  std::vector<std::string> nextPress(bool withPassword) {
    std::vector<std::string> lines;
    process_.readLinesUntil(
        [&](const std::string& line) {
          lines.push_back(line);
          return !withPassword || lines.size() == 2;
        },
        30000);
    return lines;
  }

 private:
  orvan::test::TempDir logs_;
  orvan::test::ChildProcess process_;
  bool ok_ = false;
};

// The prompt's executable, when `pid` runs it.
std::optional<std::string> PromptExecutableOf(unsigned pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  char prompt[4096];
  if (n <= 0 || !realpath(KESTOV_TEST_PROMPT, prompt)) return std::nullopt;
  const std::string exe(target, static_cast<size_t>(n));
  if (exe != prompt) return std::nullopt;
  return exe;
}

// The test prompt stands in for the system's GNOME authentication agent (the
// build folder is no system folder, so the real check refuses it, as the
// tests below show).
std::optional<std::string> PromptStandsInAsInstalled(unsigned pid) {
  if (!PromptExecutableOf(pid)) return std::nullopt;
  return std::string("/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1");
}

// The real check of the process, with the prompt's own executable counting as
// a system file.
ProcessIntegrity PromptIntegrity(unsigned pid) {
  char prompt[4096];
  if (!realpath(KESTOV_TEST_PROMPT, prompt)) return {false, "no prompt"};
  return CheckProcessIntegrity(static_cast<pid_t>(pid), getuid(), {{prompt}});
}

AtspiSystemDialogs::Options PromptIsAnAgent() {
  AtspiSystemDialogs::Options options;
  options.systemProgramOf = PromptStandsInAsInstalled;
  options.processIntegrity = PromptIntegrity;
  return options;
}

// Scans until `predicate` holds for the list (bounded).
std::vector<DialogEntry> ScanUntil(ISystemDialogs& dialogs, const std::function<bool(const std::vector<DialogEntry>&)>& predicate) {
  const auto until = Clock::now() + kAppearWait;
  std::vector<DialogEntry> list;
  while (Clock::now() < until) {
    const DialogScan scan = dialogs.scan();
    list = scan.dialogs;
    if (predicate(list)) return list;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return list;
}

std::vector<DialogEntry> OfPid(const std::vector<DialogEntry>& list, int pid) {
  std::vector<DialogEntry> mine;
  for (const DialogEntry& d : list)
    if (d.id.rfind(std::to_string(pid) + "-", 0) == 0) mine.push_back(d);
  return mine;
}

// The dialogs of process `pid`, once a scan lists any.
std::vector<DialogEntry> ListedOf(ISystemDialogs& dialogs, int pid) {
  return OfPid(ScanUntil(dialogs, [&](const auto& list) { return !OfPid(list, pid).empty(); }), pid);
}

// The one dialog of `prompt` (buttons 取消 and 认证, a password field) is
// listed without the fill; a press of 认证 with the password fails and fills
// nothing; a press of 取消 without it closes the prompt, its field empty.
void ExpectPressedButNeverFilled(ISystemDialogs& dialogs, Prompt& prompt) {
  const auto mine = ListedOf(dialogs, prompt.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_FALSE(mine[0].password);
  const std::string password = "never-filled";
  const DialogPress press = dialogs.press(mine[0].id, 1, &password);
  EXPECT_EQ(press.error, "failed");
  EXPECT_FALSE(press.filled);
  EXPECT_FALSE(press.refusal.empty());
  EXPECT_EQ(dialogs.press(mine[0].id, 0, nullptr).error, "");
  EXPECT_EQ(prompt.nextPress(true), (std::vector<std::string>{"pressed=取消 dialog=0", "password="}));
}

class AtspiSystemDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_desktop->error().empty()) << g_desktop->error(); }
};

TEST_F(AtspiSystemDialogsTest, PromptIsListedWithItsTextButtonsAndPasswordField) {
  Prompt prompt({"--text", "要更改系统设置,需要认证", "--buttons", "取消,认证", "--password"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto mine = ListedOf(dialogs, prompt.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].app, kPromptProgram);
  EXPECT_EQ(mine[0].text, "要更改系统设置,需要认证");
  EXPECT_EQ(mine[0].buttons, (std::vector<std::string>{"取消", "认证"}));
  EXPECT_TRUE(mine[0].password);
  EXPECT_EQ(mine[0].id, DialogPidHash(prompt.pid(), mine[0].text, mine[0].buttons) + "-0");
}

TEST_F(AtspiSystemDialogsTest, PressClosesThePromptWithThatButton) {
  Prompt prompt({"--buttons", "取消,好"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto mine = ListedOf(dialogs, prompt.pid());
  ASSERT_EQ(mine.size(), 1u);
  const DialogPress press = dialogs.press(mine[0].id, 1, nullptr);
  EXPECT_EQ(press.error, "");
  EXPECT_EQ(press.button, "好");
  EXPECT_EQ(prompt.nextPress(false), std::vector<std::string>{"pressed=好 dialog=0"});
  EXPECT_TRUE(OfPid(ScanUntil(dialogs, [&](const auto& list) { return OfPid(list, prompt.pid()).empty(); }),
                    prompt.pid())
                  .empty());
  // Gone now, and an index beyond the buttons is no press.
  EXPECT_EQ(dialogs.press(mine[0].id, 1, nullptr).error, "gone");
}

TEST_F(AtspiSystemDialogsTest, FillPutsThePasswordInBeforeThePress) {
  Prompt prompt({"--buttons", "取消,认证", "--password"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto mine = ListedOf(dialogs, prompt.pid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(dialogs.press(mine[0].id, 5, nullptr).error, "failed");
  const std::string password = "Pässwort-1 ✓";
  const DialogPress press = dialogs.press(mine[0].id, 1, &password);
  EXPECT_EQ(press.error, "");
  EXPECT_TRUE(press.filled);
  EXPECT_EQ(prompt.nextPress(true), (std::vector<std::string>{"pressed=认证 dialog=0", "password=" + password}));
}

TEST_F(AtspiSystemDialogsTest, AProgramWithAnAgentsNameButNotInstalledByTheSystemGetsNoPassword) {
  // The prompt as it is (named an agent in VEXI_DIALOG_AGENTS), and a copy
  // under the name of the GNOME authentication agent.
  orvan::test::TempDir dir;
  const std::string posing = dir.file("polkit-gnome-authentication-agent-1");
  {
    std::ifstream in(KESTOV_TEST_PROMPT, std::ios::binary);
    std::ofstream(posing, std::ios::binary) << in.rdbuf();
  }
  ASSERT_EQ(chmod(posing.c_str(), 0755), 0);
  for (const std::string& program : {std::string(KESTOV_TEST_PROMPT), posing}) {
    SCOPED_TRACE(program);
    Prompt prompt({"--buttons", "取消,认证", "--password"}, program);
    ASSERT_TRUE(prompt.ok());
    AtspiSystemDialogs::Options options;
    options.extraAgents = {kPromptProgram};
    AtspiSystemDialogs dialogs(options);
    ExpectPressedButNeverFilled(dialogs, prompt);
  }
}

TEST_F(AtspiSystemDialogsTest, AnAgentSteeredByAnotherProgramOrOnlyNamedByTheUserIsPressedButNeverFilled) {
  enum class Steer { kNone, kTracer };
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // put before the prompt by env
    Steer steer;
    AtspiSystemDialogs::Options options;
  } cases[] = {
      // The system's agent started by a program of the user with a library
      // preloaded (one of the system's: only the environment tells).
      {"LD_PRELOAD", {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libz.so.1"}, Steer::kNone, PromptIsAnAgent()},
      // The system's agent under a tracer.
      {"traced", {}, Steer::kTracer, PromptIsAnAgent()},
      // A system program named in VEXI_DIALOG_AGENTS, clean: listed only.
      {"named in VEXI_DIALOG_AGENTS", {}, Steer::kNone, {}},
  };
  cases[2].options.extraAgents = {kPromptProgram};
  cases[2].options.systemProgramOf = PromptExecutableOf;
  cases[2].options.processIntegrity = PromptIntegrity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.environment;
    arguments.push_back(KESTOV_TEST_PROMPT);
    for (const char* argument : {"--buttons", "取消,认证", "--password"}) arguments.push_back(argument);
    Prompt prompt(arguments, "/usr/bin/env");
    ASSERT_TRUE(prompt.ok());
    if (c.steer == Steer::kTracer) {
      ASSERT_EQ(ptrace(PTRACE_SEIZE, prompt.pid(), nullptr, nullptr), 0);
    }
    AtspiSystemDialogs dialogs(c.options);
    ExpectPressedButNeverFilled(dialogs, prompt);
    if (c.steer == Steer::kTracer) kill(prompt.pid(), SIGKILL);
  }
}

TEST_F(AtspiSystemDialogsTest, RefusingButtonIsPressedWithoutThePassword) {
  Prompt prompt({"--buttons", "取消,认证", "--password"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto mine = ListedOf(dialogs, prompt.pid());
  ASSERT_EQ(mine.size(), 1u);
  const std::string password = "never-typed";
  const DialogPress press = dialogs.press(mine[0].id, 0, &password);
  EXPECT_EQ(press.error, "");
  EXPECT_FALSE(press.filled);
  EXPECT_EQ(prompt.nextPress(true), (std::vector<std::string>{"pressed=取消 dialog=0", "password="}));
}

TEST_F(AtspiSystemDialogsTest, IdenticalPromptsAreNumberedAndAPressFindsTheSurvivor) {
  Prompt prompt({"--buttons", "好", "--count", "2"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto both = OfPid(ScanUntil(dialogs, [&](const auto& list) { return OfPid(list, prompt.pid()).size() == 2; }),
                          prompt.pid());
  ASSERT_EQ(both.size(), 2u);
  const std::string pidHash = DialogPidHash(prompt.pid(), both[0].text, both[0].buttons);
  EXPECT_EQ(both[0].id, pidHash + "-0");
  EXPECT_EQ(both[1].id, pidHash + "-1");
  EXPECT_EQ(dialogs.press(pidHash + "-0", 0, nullptr).error, "");
  const auto first = prompt.nextPress(false);
  ASSERT_EQ(first.size(), 1u);
  ScanUntil(dialogs, [&](const auto& list) { return OfPid(list, prompt.pid()).size() == 1; });
  // "-1" became "-0": the press falls back to the same pid and hash...
  EXPECT_EQ(dialogs.press(pidHash + "-1", 0, nullptr).error, "");
  const auto second = prompt.nextPress(false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);  // the other dialog
}

TEST_F(AtspiSystemDialogsTest, FillGoesOnlyToTheDialogNamedExactly) {
  Prompt prompt({"--buttons", "认证", "--password", "--count", "2"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs dialogs(PromptIsAnAgent());
  const auto both = OfPid(ScanUntil(dialogs, [&](const auto& list) { return OfPid(list, prompt.pid()).size() == 2; }),
                          prompt.pid());
  ASSERT_EQ(both.size(), 2u);
  const std::string password = "secret";
  // An id that only shares pid and hash is not where the password goes.
  EXPECT_EQ(dialogs.press(DialogIdPrefix(both[0].id) + "7", 0, &password).error, "gone");
  EXPECT_EQ(OfPid(dialogs.scan().dialogs, prompt.pid()).size(), 2u);
}

TEST_F(AtspiSystemDialogsTest, OtherProgramsAreNotListed) {
  Prompt prompt({"--buttons", "好"});
  ASSERT_TRUE(prompt.ok());
  AtspiSystemDialogs agents(PromptIsAnAgent());
  ASSERT_EQ(OfPid(ScanUntil(agents, [&](const auto& list) { return !OfPid(list, prompt.pid()).empty(); }), prompt.pid())
                .size(),
            1u);
  AtspiSystemDialogs others({});  // the prompt is no agent here
  const DialogScan scan = others.scan();
  EXPECT_TRUE(scan.available);
  EXPECT_TRUE(OfPid(scan.dialogs, prompt.pid()).empty());
  EXPECT_EQ(others.press(DialogPidHash(prompt.pid(), "需要认证才能执行此操作", {"好"}) + "-0", 0, nullptr).error, "gone");
}

// The environment of the process for the time of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AtspiWithoutBusTest, NoBusMeansUnavailableAndGoneWithoutWaiting) {
  orvan::test::TempDir dir;
  // A socket that accepts and never answers: a bus that hangs.
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir.file("silent");
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  struct Case {
    const char* sessionBus;
    const char* reasonPart;
  } cases[] = {
      {nullptr, "DBUS_SESSION_BUS_ADDRESS"},
      {"unix:path=/nonexistent/bus", "session bus"},
      {nullptr, nullptr},  // filled below
  };
  const std::string silentAddress = "unix:path=" + path;
  cases[2] = {silentAddress.c_str(), "session bus"};
  for (const Case& c : cases) {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.sessionBus);
    ScopedEnv direct("AT_SPI_BUS_ADDRESS", nullptr);
    AtspiSystemDialogs::Options options = PromptIsAnAgent();
    options.callTimeoutSeconds = 0.5;
    AtspiSystemDialogs dialogs(options);
    const auto start = Clock::now();
    const DialogScan scan = dialogs.scan();
    EXPECT_FALSE(scan.available) << (c.sessionBus ? c.sessionBus : "unset");
    EXPECT_NE(scan.unavailableReason.find(c.reasonPart), std::string::npos) << scan.unavailableReason;
    EXPECT_TRUE(scan.dialogs.empty());
    EXPECT_EQ(dialogs.press("1-0a1b2c3d-0", 0, nullptr).error, "gone");
    // Bounded by the time-outs, not by the bus library's 25 s default.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  }
  close(silent);
}

// The host's watch and the controller's list over the real bus: the watch's
// answers come back through a queue the test pumps, its clock is manual.
class DialogRoundTripTest : public AtspiSystemDialogsTest {
 protected:
  void SetUp() override {
    AtspiSystemDialogsTest::SetUp();
    worker_ = std::make_unique<DialogWorkerThread>(std::make_unique<AtspiSystemDialogs>(PromptIsAnAgent()),
                                                   [this](std::function<void()> task) {
                                                     std::lock_guard<std::mutex> lock(mutex_);
                                                     posted_.push_back(std::move(task));
                                                   });
    HostDialogWatch::Hooks hooks;
    hooks.fullAccessPeer = [] { return std::string("ctlA"); };
    hooks.send = [this](const std::string& user, const std::string& text) {
      ASSERT_EQ(user, "ctlA");
      toController_.push_back(text);
    };
    hooks.log = [this](const std::string& line) { hostLog_.push_back(line); };
    hooks.loginPassword = [this]() -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mutex_);
      return stored_;
    };
    watch_ = std::make_unique<HostDialogWatch>(*worker_, scheduler_, std::move(hooks));
    controller_ = std::make_unique<RemoteDialogs>(RemoteDialogs::Hooks{
        [] { return true; }, [this](const std::string& text) { watch_->handleMessage("ctlA", text); },
        [this](const std::string& text) { statuses_.push_back(text); }, nullptr});
  }
  void TearDown() override {
    watch_.reset();
    worker_.reset();
  }
  // Runs what came back from the dialogs thread, and hands what the host sent
  // to the controller.
  void pump() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    for (const std::string& text : std::exchange(toController_, {})) controller_->handleReply(text);
  }
  // Lets the manual clock run in steps of 0.1 s (a step once the dialogs
  // thread answered) until `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    const auto until = Clock::now() + kAppearWait;
    while (Clock::now() < until) {
      pump();
      if (done()) return true;
      scheduler_.advance(0.1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool listed(int pid) const { return !OfPid(controller_->dialogs(), pid).empty(); }

  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::optional<std::string> stored_;
  testing::FakeScheduler scheduler_;
  std::unique_ptr<DialogWorkerThread> worker_;
  std::unique_ptr<HostDialogWatch> watch_;
  std::unique_ptr<RemoteDialogs> controller_;
  std::vector<std::string> toController_;
  std::vector<std::string> hostLog_;
  std::vector<std::string> statuses_;
};

TEST_F(DialogRoundTripTest, PromptReachesTheControllerAndItsPressFillsAndClosesIt) {
  controller_->requestList();
  ASSERT_TRUE(runUntil([&] { return controller_->listReceived(); }));
  EXPECT_TRUE(controller_->dialogs().empty());
  Prompt prompt({"--text", "需要认证", "--buttons", "取消,认证", "--password"});
  ASSERT_TRUE(prompt.ok());
  // The watch's own scans bring it: no "dlg:get" after the first.
  ASSERT_TRUE(runUntil([&] { return listed(prompt.pid()); }));
  EXPECT_EQ(statuses_.back(), "对方有 1 个系统弹窗,可以在「更多」里处理");
  RemoteDialogs::MenuEntry entry;
  for (const auto& e : controller_->menuEntries())
    if (e.title == "对方弹窗:需要认证") entry = e;
  ASSERT_EQ(entry.buttons.size(), 2u);
  EXPECT_EQ(entry.buttons[1].title, "认证(自动填对方开机密码)");

  // No stored password: nothing is pressed.
  controller_->act(entry.buttons[1].action);
  ASSERT_TRUE(runUntil([&] { return statuses_.back() != "正在处理对方的系统弹窗…"; }));
  EXPECT_EQ(statuses_.back(), DialogErrorText("nopassword"));

  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_ = "login-pw 123";
  }
  controller_->act(entry.buttons[1].action);
  ASSERT_TRUE(runUntil([&] { return statuses_.back() == "已处理对方的系统弹窗"; }));
  EXPECT_EQ(prompt.nextPress(true), (std::vector<std::string>{"pressed=认证 dialog=0", "password=login-pw 123"}));
  // The fresh list after the press no longer has it.
  ASSERT_TRUE(runUntil([&] { return !listed(prompt.pid()); }));
  for (const std::string& line : hostLog_) EXPECT_EQ(line.find("login-pw"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestov
