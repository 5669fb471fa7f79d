#include "platform/display_access.h"

#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/linux/x11_connection.h"

namespace kestov {
namespace {

// Qt's status for the exit it makes when its X connection breaks.
constexpr int kUnplannedExitStatus = 1;
constexpr char kUnplannedExitLine[] = "[app] 进程意外退出(显示已断开?),立即结束,不再运行退出处理\n";

std::atomic<bool> exitPlanned{false};
void (*lastWordsBeforeEnd)() = nullptr;

void EndAtOnceUnlessPlanned() {
  if (exitPlanned.load()) return;
  (void)!::write(STDERR_FILENO, kUnplannedExitLine, sizeof kUnplannedExitLine - 1);
  if (lastWordsBeforeEnd != nullptr) lastWordsBeforeEnd();
  ::_exit(kUnplannedExitStatus);
}

}  // namespace

void InitXlibForThreads() { XInitThreads(); }

void KeepXlibHandlersOverQt() { orvan::internal::ReclaimX11ErrorHandlers(); }

void EndAtOnceOnUnplannedExit(void (*lastWords)()) {
  lastWordsBeforeEnd = lastWords;
  // Handlers run last-registered first: this one before those of everything
  // made until now, Qt's and the SDK's included.
  std::atexit(EndAtOnceUnlessPlanned);
}

void PlannedExit() { exitPlanned = true; }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

DisplayAccess CheckDisplayAccess(const std::string& displayName) {
  DisplayAccess access;
  const char* fromEnvironment = std::getenv("DISPLAY");
  access.display = !displayName.empty() ? displayName : fromEnvironment != nullptr ? fromEnvironment : "";
  Display* display = orvan::internal::OpenX11Connection(access.display);
  if (display == nullptr) return access;
  access.capture = true;
  int opcode = 0;
  int event = 0;
  int error = 0;
  access.injection = XQueryExtension(display, "XTEST", &opcode, &event, &error) != 0;
  orvan::internal::CloseX11Connection(display);
  return access;
}

}  // namespace kestov
