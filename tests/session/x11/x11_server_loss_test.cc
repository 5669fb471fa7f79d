// The application's X watchers when their server goes away mid-watch (its
// Xvfb stopped, a display lost): the process lives on, the watcher's thread
// stops working instead of spinning on the dead socket, and destroying the
// watcher does not wait on the server. Each watcher runs in a child process:
// Xlib's default on a lost connection is to end the process, from whichever
// thread noticed first.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/display_access.h"
#include "session/clipboard/x11_clipboard.h"
#include "session/host/privacy_shield_manager.h"
#include "session/host/x11_display_change_watch.h"
#include "session/host/x11_focus_watch.h"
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

// Generous on a loaded machine: an idle watcher uses next to nothing.
constexpr auto kCpuLookTime = 1s;
constexpr double kMaxCpuSeconds = 0.3;
constexpr auto kMaxDestroyTime = 10s;
constexpr int kParentWaitMs = 60000;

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

TEST(X11ServerLossTest, WatchersOutliveTheirServerAndStopWorking) {
  for (const WatcherCase& watcherCase : kCases) {
    SCOPED_TRACE(watcherCase.name);
    orvan::test::XvfbDisplay xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    int ready[2];
    int gone[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gone), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      close(gone[1]);
      RunChild(watcherCase, xvfb.name(), ready[1], gone[0]);
    }
    close(ready[1]);
    close(gone[0]);
    const bool started = ReadByte(ready[0], kParentWaitMs);
    xvfb.stopServer();
    const char byte = 1;
    // A child that ended early must not end the test with SIGPIPE.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    (void)!write(gone[1], &byte, 1);
    signal(SIGPIPE, previous);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParentWaitMs);
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    close(ready[0]);
    close(gone[1]);
    EXPECT_NE(ended, 0) << "the child hung";
    EXPECT_TRUE(started) << DescribeStatus(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildFine) << DescribeStatus(status);
  }
}

}  // namespace
}  // namespace kestov
