// Remote lock and unlock end to end: host and controller are kestovvexi
// processes on two Xvfb servers paired through orvan-signal. PAM answers from
// password files this test writes, through pam_wrapper's pam_matrix module (no
// system password is touched): the host checks the password it stores under
// the service "kestovvexi" with pam_wrapper preloaded; the screen locker gets
// the password only when it runs clean (no preload), so its service "i3lock"
// is this test's for the test program and its children alone: a mount
// namespace of their own, where the test's service file is bound over
// /etc/pam.d/i3lock (root only; without it the unlocks are skipped). The
// locker's state is read back from the host's display: its process (a child
// of the host) and its keyboard grab.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
// Locking and the unlock's typing (800 ms, the keys, 3 s settle) on a loaded
// machine.
constexpr int kLockMs = 30000;
constexpr const char* kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* kLockerService = "/etc/pam.d/i3lock";

// A mount namespace for this test program and its children, mounts private
// to it; made before any thread runs (a process with threads cannot leave
// its namespace). Empty when it could not be made.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("no mount namespace: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("mounts not private: ") + std::strerror(errno);
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};
PrivateMounts* g_mounts = static_cast<PrivateMounts*>(::testing::AddGlobalTestEnvironment(new PrivateMounts));

std::string UserName() {
  const struct passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

// `library` as a preload list; under AddressSanitizer its runtime (the one
// this process loaded) goes first, as it must in every process it checks.
std::string PreloadAfterSanitizer(const std::string& library) {
#if defined(__SANITIZE_ADDRESS__)
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t path = line.find('/');
    if (path != std::string::npos && line.find("libasan.so", path) != std::string::npos) {
      return line.substr(path) + ":" + library;
    }
  }
#endif
  return library;
}

// A PAM configuration for pam_wrapper: every service of the host (and its
// locker) goes to pam_matrix with `passdb` ("user:password:service" lines).
struct PamSetup {
  PamSetup(const std::string& storePassword, const std::string& lockerPassword) {
    const std::string user = UserName();
    // One file per service: pam_matrix takes the first line of the user.
    std::ofstream(dir.file("passdb-kestovvexi")) << user << ":" << storePassword << ":kestovvexi\n";
    std::ofstream(dir.file("passdb-i3lock")) << user << ":" << lockerPassword << ":i3lock\n";
    std::ofstream(dir.file("passdb-other"));
    ::mkdir(dir.file("services").c_str(), 0700);
    for (const char* service : {"kestovvexi", "i3lock", "other"}) {
      const std::string passdb = dir.file(std::string("passdb-") + service);
      std::ofstream(dir.file(std::string("services/") + service))
          << "auth required " << kPamMatrix << " passdb=" << passdb << "\n"
          << "account required " << kPamMatrix << " passdb=" << passdb << "\n";
    }
  }
  ~PamSetup() {
    if (bound_) ::umount2(kLockerService, MNT_DETACH);
  }
  // The locker's service answers from this setup's password file, for this
  // test program and its children only; `error` says why not.
  bool bindLockerService(std::string* error) {
    if (!g_mounts->error().empty()) {
      *error = g_mounts->error();
      return false;
    }
    if (::mount(dir.file("services/i3lock").c_str(), kLockerService, nullptr, MS_BIND, nullptr) != 0) {
      *error = std::string("cannot bind the locker's PAM service: ") + std::strerror(errno);
      return false;
    }
    bound_ = true;
    return true;
  }
  std::vector<std::string> env() {
    return {"LD_PRELOAD=" + PreloadAfterSanitizer(kPamWrapper), "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + dir.file("services"), "KESTOVVEXI_SCREEN_LOCKER=i3lock"};
  }
  orvan::test::TempDir dir;

 private:
  bool bound_ = false;
};

// Whether an i3lock whose parent is `parent` runs.
bool LockerRuns(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // After ")": state, ppid.
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (comm == "i3lock" && ppid == parent && state != 'Z') found = true;
  }
  ::closedir(proc);
  return found;
}

// Whether some client holds the keyboard of `display` (a locker does).
bool KeyboardGrabbed(Display* display) {
  const int result =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
  }
  return true;
}

class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVAN_SKIP_REAL_CALL_UNDER_TSAN(); }

  // The host, its stored password `stored` (PAM must accept it), the
  // controller paired.
  void start(PamSetup& pam, const std::string& stored) {
    std::string why;
    if (!pam.bindLockerService(&why)) GTEST_SKIP() << why;
    SessionHarnessOptions options;
    options.hostEnv = pam.env();
    session_ = std::make_unique<SessionHarness>(options);
    std::string error;
    ASSERT_TRUE(session_->startHost(&error)) << error;
    ASSERT_TRUE(session_->sendHostCommand("unlock-password " + stored));
    ASSERT_TRUE(waitHostLog("[锁屏解锁] 保存解锁密码: 已保存", kLockMs)) << session_->hostLog();
    ASSERT_TRUE(session_->startController(&error)) << error;
    ASSERT_TRUE(session_->waitForPairOk(kStartMs)) << session_->controllerLog();
    ASSERT_TRUE(waitControllerLog("lock:cap=1", kLockMs)) << session_->controllerLog();
  }
  bool waitHostLog(const std::string& text, int ms) {
    return orvan::test::WaitUntil([&] { return session_->hostLog().find(text) != std::string::npos; },
                                  std::chrono::milliseconds(ms));
  }
  bool waitControllerLog(const std::string& text, int ms) {
    return orvan::test::WaitUntil([&] { return session_->controllerLog().find(text) != std::string::npos; },
                                  std::chrono::milliseconds(ms));
  }
  bool waitLocked(bool locked) {
    Display* host = session_->hostDisplay().display();
    return orvan::test::WaitUntil(
        [&] { return LockerRuns(session_->hostPid()) == locked && KeyboardGrabbed(host) == locked; },
        std::chrono::milliseconds(kLockMs));
  }
  std::string logs() { return "controller:\n" + session_->controllerLog() + "\nhost:\n" + session_->hostLog(); }

  std::unique_ptr<SessionHarness> session_;
};

TEST_F(SessionLockTest, ControllerLocksTheHostAndUnlocksItWithTheStoredPassword) {
  PamSetup pam("s3cret-ä", "s3cret-ä");
  start(pam, "s3cret-ä");
  if (IsSkipped()) return;
  ASSERT_TRUE(session_->sendCommand("lock menu"));
  EXPECT_TRUE(waitControllerLog("[test] 菜单项: 解锁对方屏幕\n", kLockMs)) << logs();
  // The host told its computer name: remembered for the device.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_TRUE(waitControllerLog(std::string("[状态] 对方电脑名: ") + name, kLockMs)) << logs();

  ASSERT_TRUE(session_->sendCommand("lock screen"));
  EXPECT_TRUE(waitLocked(true)) << logs();
  EXPECT_TRUE(waitControllerLog("对方屏幕已锁定", kLockMs)) << logs();
  EXPECT_TRUE(waitControllerLog("lock:state=1", kLockMs)) << logs();
  // Its own lock asks nothing.
  EXPECT_EQ(session_->controllerLog().find("问要不要解锁"), std::string::npos) << logs();

  ASSERT_TRUE(session_->sendCommand("lock unlock"));
  EXPECT_TRUE(waitControllerLog("对方屏幕已解锁", kLockMs)) << logs();
  EXPECT_TRUE(waitLocked(false)) << logs();
  EXPECT_TRUE(waitControllerLog("lock:state=0", kLockMs)) << logs();
  for (const std::string& log : {session_->controllerLog(), session_->hostLog()}) {
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the password reached a log";
  }
}

TEST_F(SessionLockTest, ALockMadeAtTheHostAsksTheControllerOnceAndUnlocks) {
  PamSetup pam("pass-w0rd", "pass-w0rd");
  start(pam, "pass-w0rd");
  if (IsSkipped()) return;
  // A person at the host locks the screen with their own i3lock.
  orvan::test::ChildProcess locker;
  std::vector<std::string> command = {"/usr/bin/env", "DISPLAY=" + session_->hostDisplay().name(), "i3lock", "-n"};
  std::string error;
  ASSERT_TRUE(locker.spawn(command, pam.dir.file("i3lock.log"), &error)) << error;
  EXPECT_TRUE(waitControllerLog("lock:state=1", kLockMs)) << logs();
  EXPECT_TRUE(waitControllerLog("[锁屏解锁] 对方电脑已锁屏,问要不要解锁", kLockMs)) << logs();
  // The answer 解锁 sends the request; the host types into the person's locker.
  ASSERT_TRUE(session_->sendCommand("lock unlock"));
  EXPECT_TRUE(waitControllerLog("对方屏幕已解锁", kLockMs)) << logs();
  EXPECT_TRUE(orvan::test::WaitUntil([&] { return !KeyboardGrabbed(session_->hostDisplay().display()); },
                                     std::chrono::milliseconds(kLockMs)));
  const std::string log = session_->controllerLog();
  const size_t first = log.find("问要不要解锁");
  EXPECT_EQ(log.find("问要不要解锁", first + 1), std::string::npos) << "asked twice";
  locker.stop();
}

TEST_F(SessionLockTest, AStoredPasswordTheLockerNoLongerTakesLeavesTheScreenLocked) {
  // The login password changed after it was stored: PAM took "old-pass" when
  // it was saved, the locker now wants another one.
  PamSetup pam("old-pass", "new-pass");
  std::string why;
  if (!pam.bindLockerService(&why)) GTEST_SKIP() << why;
  SessionHarnessOptions options;
  options.hostEnv = pam.env();
  session_ = std::make_unique<SessionHarness>(options);
  std::string error;
  ASSERT_TRUE(session_->startHost(&error)) << error;
  // A password PAM refuses is not stored.
  ASSERT_TRUE(session_->sendHostCommand("unlock-password not-the-password"));
  ASSERT_TRUE(waitHostLog("[锁屏解锁] 保存解锁密码: 登录密码不对", kLockMs)) << session_->hostLog();
  ASSERT_TRUE(session_->sendHostCommand("unlock-password old-pass"));
  ASSERT_TRUE(waitHostLog("[锁屏解锁] 保存解锁密码: 已保存", kLockMs)) << session_->hostLog();
  ASSERT_TRUE(session_->startController(&error)) << error;
  ASSERT_TRUE(session_->waitForPairOk(kStartMs)) << session_->controllerLog();
  ASSERT_TRUE(waitControllerLog("lock:cap=1", kLockMs)) << logs();

  ASSERT_TRUE(session_->sendCommand("lock screen"));
  ASSERT_TRUE(waitLocked(true)) << logs();
  ASSERT_TRUE(waitControllerLog("lock:state=1", kLockMs)) << logs();
  ASSERT_TRUE(session_->sendCommand("lock unlock"));
  EXPECT_TRUE(waitControllerLog("lock:err=failed", kLockMs)) << logs();
  EXPECT_TRUE(waitControllerLog("操作没有成功:对方设置的解锁密码可能已经不对了", kLockMs)) << logs();
  EXPECT_TRUE(LockerRuns(session_->hostPid())) << logs();
  EXPECT_TRUE(KeyboardGrabbed(session_->hostDisplay().display()));
  for (const std::string& log : {session_->controllerLog(), session_->hostLog()}) {
    EXPECT_EQ(log.find("old-pass"), std::string::npos) << "the password reached a log";
  }
}

TEST_F(SessionLockTest, AHostWithoutALockerOffersNoLockAndTheMenuSaysSo) {
  PamSetup pam("s3cret", "s3cret");
  SessionHarnessOptions options;
  options.hostEnv = pam.env();
  options.hostEnv.back() = "KESTOVVEXI_SCREEN_LOCKER=none";
  session_ = std::make_unique<SessionHarness>(options);
  std::string error;
  ASSERT_TRUE(session_->startHost(&error)) << error;
  ASSERT_TRUE(session_->sendHostCommand("unlock-password s3cret"));
  ASSERT_TRUE(waitHostLog("[锁屏解锁] 保存解锁密码: 已保存", kLockMs)) << session_->hostLog();
  ASSERT_TRUE(session_->startController(&error)) << error;
  ASSERT_TRUE(session_->waitForPairOk(kStartMs)) << session_->controllerLog();
  ASSERT_TRUE(waitControllerLog("lock:cap=0", kLockMs)) << logs();
  ASSERT_TRUE(session_->sendCommand("lock menu"));
  EXPECT_TRUE(waitControllerLog("[test] 菜单项: 锁定对方屏幕(对方未开启) (灰)", kLockMs)) << logs();
  EXPECT_TRUE(waitHostLog("[host] 没有锁屏程序", kLockMs)) << session_->hostLog();
}

}  // namespace
}  // namespace kestov::test
