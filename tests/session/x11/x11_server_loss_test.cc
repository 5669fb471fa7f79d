// The application's X watchers when their server goes away mid-watch (its
// Xvfb stopped, a display lost): the process lives on, the watcher's thread
// stops working instead of spinning on the dead socket, and destroying the
// watcher does not wait on the server. Each watcher runs in a child process:
// Xlib's default on a lost connection is to end the process, from whichever
// thread noticed first, and Qt's handler does the same for every connection.
#include <QGuiApplication>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_access.h"
#include "platform/linux/x11_desktop_capturer.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/dock/x11_app_windows.h"
#include "session/host/privacy_shield_manager.h"
#include "session/host/x11_display_change_watch.h"
#include "session/host/x11_cursor_source.h"
#include "session/host/x11_focus_watch.h"
#include "session/host/x11_input_injector.h"
#include "session/host/x11_local_input_guard.h"
#include "session/ime/x11_input_sources.h"
#include "support/xvfb_display.h"

namespace kestov {
namespace {

using namespace std::chrono_literals;

// How the child ends.
constexpr int kChildFine = 0;
constexpr int kChildNoWatcher = 10;
constexpr int kChildNoWordFromParent = 11;
constexpr int kChildBusy = 12;
constexpr int kChildSlowToDestroy = 13;
constexpr int kChildNoCaptureError = 14;

// Generous on a loaded machine: an idle watcher uses next to nothing.
constexpr auto kCpuLookTime = 1s;
constexpr double kMaxCpuSeconds = 0.3;
constexpr auto kMaxDestroyTime = 10s;
constexpr int kParentWaitMs = 60000;
constexpr auto kCaptureErrorWait = 20s;

struct WatcherCase {
  const char* name;
  // Starts the watcher on `display`; null when it does not start.
  std::function<std::shared_ptr<void>(const std::string& display)> start;
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool ReadByte(int fd, int timeoutMs) {
  pollfd one{fd, POLLIN, 0};
  char byte = 0;
  return poll(&one, 1, timeoutMs) == 1 && read(fd, &byte, 1) == 1;
}

// In the child: the watcher through the server's end, then destroyed.
[[noreturn]] void RunChild(const WatcherCase& watcherCase, const std::string& display, int readyFd, int goneFd) {
  // As the application's main() does: without the second, the watcher's
  // first write after the server went away ended the process with SIGPIPE.
  InitXlibForThreads();
  IgnoreBrokenPipes();
  std::shared_ptr<void> watcher = watcherCase.start(display);
  if (!watcher) _exit(kChildNoWatcher);
  const char byte = 1;
  (void)!write(readyFd, &byte, 1);
  if (!ReadByte(goneFd, kParentWaitMs)) _exit(kChildNoWordFromParent);
  std::this_thread::sleep_for(1s);  // time to notice
  const double cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(kCpuLookTime);
  if (ProcessCpuSeconds() - cpuBefore > kMaxCpuSeconds) _exit(kChildBusy);
  const auto destroyStart = std::chrono::steady_clock::now();
  watcher.reset();
  if (std::chrono::steady_clock::now() - destroyStart > kMaxDestroyTime) _exit(kChildSlowToDestroy);
  _exit(kChildFine);
}

std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "child in an unknown state";
  switch (WEXITSTATUS(status)) {
    case kChildFine: return "fine";
    case kChildNoWatcher: return "the watcher did not start";
    case kChildNoWordFromParent: return "the parent never said the server was gone";
    case kChildBusy: return "the watcher kept the CPU busy after the server was gone";
    case kChildSlowToDestroy: return "destroying the watcher waited on the dead server";
    case kChildNoCaptureError: return "the screen capture never reported the server's end";
    default: return "child exited with " + std::to_string(WEXITSTATUS(status)) + " (Xlib ended the process)";
  }
}

const WatcherCase kCases[] = {
    {"display change watch",
     [](const std::string& display) -> std::shared_ptr<void> {
       return X11DisplayChangeWatch::Start(display, [] {});
     }},
    {"local input guard",
     [](const std::string& display) -> std::shared_ptr<void> {
       auto guard = std::make_shared<X11LocalInputGuard>(display, [](X11LocalInputGuard::Kind) {});
       return guard->start() ? guard : nullptr;
     }},
    {"focus watch",
     [](const std::string& display) -> std::shared_ptr<void> {
       auto watch = std::make_shared<X11FocusWatch>(display, [](const FocusWindow&) {});
       return watch->start() ? watch : nullptr;
     }},
    {"clipboard",
     [](const std::string& display) -> std::shared_ptr<void> {
       std::string error;
       return X11Clipboard::Open(
           display, [](std::function<void()> task) { task(); }, ClipboardEvents{}, &error);
     }},
    {"privacy shields",
     [](const std::string& display) -> std::shared_ptr<void> {
       auto shields = std::make_shared<PrivacyShieldManager>(display, nullptr);
       return shields->showShields() ? shields : nullptr;
     }},
    {"keyboard input sources",
     [](const std::string& display) -> std::shared_ptr<void> {
       std::string error;
       return X11InputSources::Open(display, &error);
     }},
};

// Runs `child` in a child process on a fresh Xvfb, stops the server once the
// child says it is ready and tells the child so; how the child ended.
std::string RunThroughServerLoss(const std::function<void(const std::string& display, int readyFd, int goneFd)>& child,
                                 bool* started, bool* ended) {
  orvan::test::XvfbDisplay xvfb(640, 480);
  if (!xvfb.ok()) return "no Xvfb: " + xvfb.error();
  int ready[2];
  int gone[2];
  if (pipe(ready) != 0 || pipe(gone) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(ready[0]);
    close(gone[1]);
    child(xvfb.name(), ready[1], gone[0]);
    _exit(kChildFine);
  }
  close(ready[1]);
  close(gone[0]);
  *started = ReadByte(ready[0], kParentWaitMs);
  xvfb.stopServer();
  const char byte = 1;
  // A child that ended early must not end the test with SIGPIPE.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  (void)!write(gone[1], &byte, 1);
  signal(SIGPIPE, previous);
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParentWaitMs);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(ready[0]);
  close(gone[1]);
  *ended = done != 0;
  return DescribeStatus(status);
}

TEST(X11ServerLossTest, WatchersOutliveTheirServerAndStopWorking) {
  for (const WatcherCase& watcherCase : kCases) {
    SCOPED_TRACE(watcherCase.name);
    bool started = false;
    bool ended = false;
    const std::string outcome = RunThroughServerLoss(
        [&](const std::string& display, int readyFd, int goneFd) { RunChild(watcherCase, display, readyFd, goneFd); },
        &started, &ended);
    EXPECT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(started) << outcome;
    EXPECT_EQ(outcome, "fine");
  }
}

// The host's process as main() sets it up: a connection checked before Qt's
// opens (which puts process-wide Xlib handlers of its own in place, ending the
// process on any connection's loss), then every watcher of a shared session
// and the screen capture at once. The server's end reaches the capture as an
// error, and nothing ends the process (Qt's own event loop, which does end
// it, is not run here).
[[noreturn]] void RunHostChild(const std::string& display, int readyFd, int goneFd) {
  InitXlibForThreads();
  IgnoreBrokenPipes();
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  if (!CheckDisplayAccess(display).capture) _exit(kChildNoWatcher);
  static int argc = 1;
  static char name[] = "session_x11_tests";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  KeepXlibHandlersOverQt();

  std::vector<std::shared_ptr<void>> watchers;
  for (const WatcherCase& watcherCase : kCases) {
    std::shared_ptr<void> watcher = watcherCase.start(display);
    if (!watcher) _exit(kChildNoWatcher);
    watchers.push_back(std::move(watcher));
  }
  std::string error;
  std::shared_ptr<X11AppWindows> appWindows = X11AppWindows::Open(display, &error);
  if (!appWindows || !appWindows->watch([] {})) _exit(kChildNoWatcher);
  std::unique_ptr<X11CursorSource> cursor = X11CursorSource::Open(display, &error);
  std::unique_ptr<X11InputInjector> injector = X11InputInjector::Open(display, &error);
  if (!cursor || !injector) _exit(kChildNoWatcher);
  // The host's cursor reporter polls from a thread of its own.
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    CursorImage image;
    while (polling) {
      cursor->readShape(false, &image);
      cursor->readPosition();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::unique_ptr<orvan::internal::X11DesktopCapturer> capture = orvan::internal::X11DesktopCapturer::Create(display);
  std::atomic<bool> captureFailed{false};
  if (!capture || capture->initialize(orvan::DesktopCaptureConfig{}) != 0) _exit(kChildNoWatcher);
  capture->setFrameCallback([](const std::shared_ptr<orvan::IVideoFrame>&) {});
  capture->setErrorCallback([&](orvan::VideoSourceError, const std::string&) { captureFailed = true; });
  if (capture->selectScreen(0) != 0 || capture->startCapture() != 0) _exit(kChildNoWatcher);

  const char byte = 1;
  (void)!write(readyFd, &byte, 1);
  if (!ReadByte(goneFd, kParentWaitMs)) _exit(kChildNoWordFromParent);
  injector->moveTo({10, 10});
  injector->key(0x61, true);
  injector->key(0x61, false);
  const auto deadline = std::chrono::steady_clock::now() + kCaptureErrorWait;
  while (!captureFailed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!captureFailed) _exit(kChildNoCaptureError);
  std::this_thread::sleep_for(1s);  // the watchers' time to notice
  polling = false;
  poller.join();
  capture->stopCapture();
  capture.reset();
  injector.reset();
  cursor.reset();
  appWindows.reset();
  watchers.clear();
  _exit(kChildFine);
}

TEST(X11ServerLossTest, TheHostsWatchersAndCaptureOutliveTheirServerBesideQt) {
  bool started = false;
  bool ended = false;
  const std::string outcome = RunThroughServerLoss(RunHostChild, &started, &ended);
  EXPECT_TRUE(ended) << "the child hung";
  EXPECT_TRUE(started) << outcome;
  EXPECT_EQ(outcome, "fine");
}

}  // namespace
}  // namespace kestov
