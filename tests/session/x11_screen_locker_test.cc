// The host's screen locker on a real X server (Xvfb): which program counts as
// the locker and whether it holds the keyboard, and the remote unlock typing
// with the real injector. A program of ours that covers the screen, grabs
// the keyboard and prints what it receives (kestov-test-grabber, copied as
// "i3lock") stands for a program posing as a locker; the system's i3lock is
// the real one.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "session/host/x11_input_injector.h"
#include "session/lock/remote_unlock.h"
#include "session/lock/screen_locker.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

constexpr const char* kSystemI3lock = "/usr/bin/i3lock";
// A ceiling for a loaded machine, never a measure of speed.
constexpr auto kSettle = std::chrono::seconds(30);
constexpr int kLineMs = 30000;
constexpr const char* kPassword = "pw-Secret9";

class Passwords : public ILoginPasswordReader {
 public:
  std::optional<std::string> load() const override { return std::string(kPassword); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program on the test's display: started with DISPLAY set, stopped and
// reaped when the test ends.
struct Program {
  bool start(const std::string& display, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + display});
    std::string error;
    if (!process.spawn(argv, logs.file("program.log"), &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }
  orvan::test::TempDir logs;
  orvan::test::ChildProcess process;
};

// The grabber copied to a private folder under a locker's name.
std::string PoseAs(const orvan::test::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  std::ifstream in(KESTOV_TEST_GRABBER, std::ios::binary);
  std::ofstream(path, std::ios::binary) << in.rdbuf();
  ::chmod(path.c_str(), 0755);
  return path;
}

// The i3lock locker of `display`, as the host detects it.
std::unique_ptr<IScreenLocker> I3lockOf(const std::string& display) {
  ::setenv("KESTOVVEXI_SCREEN_LOCKER", "i3lock", 1);
  std::string why;
  std::unique_ptr<IScreenLocker> locker = DetectScreenLocker(display, &why);
  EXPECT_TRUE(locker) << why;
  return locker;
}

// A remote unlock with the real injector whose result the test waits for.
struct UnlockRun {
  UnlockRun(IScreenLocker& locker, const std::string& display) {
    RemoteUnlock::Hooks hooks;
    hooks.openInjector = [display]() -> std::unique_ptr<IInputInjector> {
      std::string error;
      return X11InputInjector::Open(display, &error);
    };
    hooks.postToMain = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex);
      posted.push_back(std::move(task));
      cv.notify_all();
    };
    hooks.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      logs.push_back(line);
    };
    unlock = std::make_unique<RemoteUnlock>(locker, passwords, std::move(hooks), RemoteUnlock::Timing{0.2, 0.01, 0.05, 0.5});
  }
  // The result: "" when unlocked, else the reason.
  std::string run() {
    bool ok = false;
    std::string reason = "no answer";
    unlock->unlock([&](bool result, const std::string& why) {
      ok = result;
      reason = why;
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, kSettle, [this] { return !posted.empty(); })) return "no answer";
    auto task = std::move(posted.front());
    posted.clear();
    lock.unlock();
    task();
    return ok ? "" : reason;
  }
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mutex);
    return logs;
  }

  Passwords passwords;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> logs;
  std::unique_ptr<RemoteUnlock> unlock;
};

// What the grabber received up to a marker key the test types itself.
std::vector<std::string> KeysReceived(orvan::test::ChildProcess& grabber, const std::string& display) {
  std::string error;
  auto injector = X11InputInjector::Open(display, &error);
  EXPECT_TRUE(injector) << error;
  if (!injector) return {};
  injector->typeText("#");
  std::vector<std::string> lines;
  EXPECT_TRUE(grabber.readLinesUntil(
      [&](const std::string& line) {
        if (line == "key=#") return true;
        lines.push_back(line);
        return false;
      },
      kLineMs));
  return lines;
}

class X11ScreenLockerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << display_.error(); }
  void TearDown() override { ::unsetenv("KESTOVVEXI_SCREEN_LOCKER"); }
  orvan::test::XvfbDisplay display_{800, 600};
};

TEST_F(X11ScreenLockerTest, AProgramThatOnlyCallsItselfALockerGetsNoKeyOfThePassword) {
  // Named i3lock, covering the screen and holding the keyboard: all a name
  // and a grab can show.
  orvan::test::TempDir dir;
  Program fake;
  ASSERT_TRUE(fake.start(display_.name(), {PoseAs(dir, "i3lock")}));
  ASSERT_TRUE(fake.process.readLinesUntil([](const std::string& line) { return line == "grabbed"; }, kLineMs));
  std::unique_ptr<IScreenLocker> locker = I3lockOf(display_.name());
  ASSERT_TRUE(locker);
  EXPECT_FALSE(locker->locked());
  std::string doubt;
  EXPECT_FALSE(locker->lockerHoldsKeyboard(&doubt));
  EXPECT_FALSE(doubt.empty());

  UnlockRun unlock(*locker, display_.name());
  EXPECT_EQ(unlock.run(), "not-locked");
  for (const std::string& line : KeysReceived(fake.process, display_.name())) {
    EXPECT_EQ(line.rfind("key=", 0), std::string::npos) << "a character reached the fake locker: " << line;
    EXPECT_NE(line, "keysym=ff0d") << "Return reached the fake locker";
  }
  for (const std::string& line : unlock.logLines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(X11ScreenLockerTest, AGrabTakenBeforeTheLockerStartedGetsNoKeyOfThePassword) {
  if (::access(kSystemI3lock, X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
  // Another program holds the keyboard first: the system's i3lock the host
  // starts runs and covers the screen, but cannot grab (it retries, then
  // gives up).
  Program fake;
  ASSERT_TRUE(fake.start(display_.name(), {KESTOV_TEST_GRABBER}));
  ASSERT_TRUE(fake.process.readLinesUntil([](const std::string& line) { return line == "grabbed"; }, kLineMs));
  std::unique_ptr<IScreenLocker> locker = I3lockOf(display_.name());
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->lock());
  std::string doubt;
  EXPECT_FALSE(locker->lockerHoldsKeyboard(&doubt));
  UnlockRun unlock(*locker, display_.name());
  EXPECT_NE(unlock.run(), "");
  for (const std::string& line : KeysReceived(fake.process, display_.name())) {
    EXPECT_EQ(line.rfind("key=", 0), std::string::npos) << "a character reached the grabbing program: " << line;
    EXPECT_NE(line, "keysym=ff0d") << "Return reached the grabbing program";
  }
  // The locker that could not grab gave up, and is no lock.
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return !locker->locked(); }, kSettle));
}

TEST(X11ScreenLockerGenuineTest, TheSystemsI3lockIsProvenWhetherTheHostOrThePersonStartedIt) {
  if (::access(kSystemI3lock, X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
  for (const bool byHost : {true, false}) {
    SCOPED_TRACE(byHost ? "started by the host" : "started by the person");
    orvan::test::XvfbDisplay display(800, 600);
    ASSERT_TRUE(display.ok()) << display.error();
    std::unique_ptr<IScreenLocker> locker = I3lockOf(display.name());
    ASSERT_TRUE(locker);
    EXPECT_FALSE(locker->locked());
    std::string doubt;
    EXPECT_FALSE(locker->lockerHoldsKeyboard(&doubt));
    Program person;
    if (byHost) {
      ASSERT_TRUE(locker->lock());
    } else {
      ASSERT_TRUE(person.start(display.name(), {"i3lock", "-n"}));
    }
    ASSERT_TRUE(
        orvan::test::WaitUntil([&] { return locker->locked() && locker->lockerHoldsKeyboard(&doubt); }, kSettle))
        << doubt;
    if (!byHost) continue;
    // Every character and Return are typed (the proof holds before each);
    // the locker's own check of a made-up password keeps the screen locked.
    UnlockRun unlock(*locker, display.name());
    EXPECT_EQ(unlock.run(), "failed");
    for (const std::string& line : unlock.logLines()) {
      EXPECT_EQ(line.find("键盘不在锁屏程序"), std::string::npos) << line;
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    EXPECT_TRUE(locker->locked());
    ::unsetenv("KESTOVVEXI_SCREEN_LOCKER");
  }
}

TEST(X11ScreenLockerGenuineTest, TheSystemsI3lockSteeredByAnotherProgramGetsNoKeyOfThePassword) {
  if (::access(kSystemI3lock, X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
  enum class Steer { kKeyLoggerPreloaded, kTraced };
  struct Case {
    const char* name;
    Steer steer;
    const char* doubt;
  } cases[] = {
      // The system's i3lock, started by a program of the user with a key
      // logger preloaded: its window, its grab, its helper, all genuine.
      {"LD_PRELOAD of a key logger", Steer::kKeyLoggerPreloaded, "LD_PRELOAD"},
      // The same, clean, with a tracer attached (what strace -f does).
      {"traced", Steer::kTraced, "traced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvan::test::XvfbDisplay display(800, 600);
    ASSERT_TRUE(display.ok()) << display.error();
    orvan::test::TempDir dir;
    const std::string keylog = dir.file("keys.log");
    std::vector<std::string> command;
    if (c.steer == Steer::kKeyLoggerPreloaded)
      command = {"LD_PRELOAD=" + std::string(KESTOV_TEST_KEYLOGGER), "KESTOV_TEST_KEYLOG=" + keylog};
    command.insert(command.end(), {kSystemI3lock, "-n"});
    Program steered;
    ASSERT_TRUE(steered.start(display.name(), command));
    if (c.steer == Steer::kTraced) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, steered.process.pid(), nullptr, nullptr), 0);
    }
    std::unique_ptr<IScreenLocker> locker = I3lockOf(display.name());
    ASSERT_TRUE(locker);
    // Locked, its window on top and the keyboard taken: only the process
    // itself is in doubt.
    std::string doubt;
    ASSERT_TRUE(orvan::test::WaitUntil(
        [&] {
          doubt.clear();
          if (!locker->locked()) return false;
          return locker->lockerHoldsKeyboard(&doubt) || doubt.find("not its own") != std::string::npos;
        },
        kSettle))
        << doubt;
    EXPECT_NE(doubt.find(c.doubt), std::string::npos) << doubt;

    UnlockRun unlock(*locker, display.name());
    EXPECT_EQ(unlock.run(), "failed");
    bool told = false;
    for (const std::string& line : unlock.logLines()) {
      told = told || line.find(c.doubt) != std::string::npos;
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    EXPECT_TRUE(told) << "the log does not say why nothing was typed";
    if (c.steer == Steer::kKeyLoggerPreloaded) {
      // The logger sees what is typed into the locker (a key of the test's
      // own), and saw no character of the password and no Return before it.
      std::string error;
      auto injector = X11InputInjector::Open(display.name(), &error);
      ASSERT_TRUE(injector) << error;
      injector->typeText("#");
      ASSERT_TRUE(orvan::test::WaitUntil([&] { return ReadFile(keylog).find("text=#") != std::string::npos; }, kSettle))
          << ReadFile(keylog);
      const std::string logged = ReadFile(keylog);
      std::istringstream lines(logged);
      for (std::string line; std::getline(lines, line) && line.find("text=#") == std::string::npos;)
        EXPECT_EQ(line.substr(line.find("text=")), "text=") << "a character reached the steered locker:\n" << logged;
      EXPECT_EQ(logged.find("keysym=ff0d"), std::string::npos) << "Return reached the steered locker";
    }
    // A traced process stops for a signal until its tracer lets it go.
    if (c.steer == Steer::kTraced) ::kill(steered.process.pid(), SIGKILL);
    steered.process.stop();
    ::unsetenv("KESTOVVEXI_SCREEN_LOCKER");
  }
}

}  // namespace
}  // namespace kestov
