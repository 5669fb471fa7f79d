#include "platform/linux/x11_error_trap.h"

#include <map>
#include <mutex>

namespace orvan::internal {
namespace {

// Xlib reports errors through one process-wide handler. Errors on our own
// connections (a parent window that vanished, for example) are expected and
// swallowed; all others go to the handler that was there before.
struct ErrorTrap {
  std::mutex mutex;
  std::map<Display*, uint64_t> errors;  // per trapped connection
  XErrorHandler previous = nullptr;
};

ErrorTrap& Trap() {
  static auto* trap = new ErrorTrap();
  return *trap;
}

int OnXError(Display* display, XErrorEvent* event) {
  ErrorTrap& trap = Trap();
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(trap.mutex);
    auto trapped = trap.errors.find(display);
    if (trapped != trap.errors.end()) {
      ++trapped->second;
      return 0;
    }
    previous = trap.previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

void ReclaimErrorTrap() {
  // Xlib's own lock is taken outside ours, as when Xlib calls OnXError.
  const XErrorHandler found = XSetErrorHandler(OnXError);
  if (found == OnXError) return;
  ErrorTrap& trap = Trap();
  std::lock_guard<std::mutex> lock(trap.mutex);
  trap.previous = found;
}

void TrapErrorsOf(Display* display) {
  ErrorTrap& trap = Trap();
  {
    std::lock_guard<std::mutex> lock(trap.mutex);
    trap.errors.emplace(display, 0);
  }
  // Another library may have set its handler since the last connection.
  ReclaimErrorTrap();
}

void StopTrappingErrorsOf(Display* display) {
  ErrorTrap& trap = Trap();
  std::lock_guard<std::mutex> lock(trap.mutex);
  trap.errors.erase(display);
}

uint64_t ErrorsOf(Display* display) {
  ErrorTrap& trap = Trap();
  std::lock_guard<std::mutex> lock(trap.mutex);
  auto trapped = trap.errors.find(display);
  return trapped != trap.errors.end() ? trapped->second : 0;
}

}  // namespace orvan::internal
