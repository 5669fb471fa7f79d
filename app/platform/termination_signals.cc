#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace kestov {
namespace {

int g_pipe[2] = {-1, -1};
std::function<void()>* g_handler = nullptr;

void OnSigterm(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void OnTerminationSignal(std::function<void()> handler) {
  if (!g_handler) {
    g_handler = new std::function<void()>();  // lives as long as the process
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read,
                                         QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
      char buf[16];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      if (*g_handler) (*g_handler)();
    });
    struct sigaction action{};
    action.sa_handler = OnSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }
  *g_handler = std::move(handler);
}

}  // namespace kestov
