#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

namespace {

// libXext's record of the connections that use its extensions goes when the
// last of them closes and comes back when the next one sets one up; neither
// is locked. Held while a connection joins the record and while one closes.
std::mutex& JoinCloseMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Under JoinCloseMutex(). The Generic Event extension's query puts the
// connection in the record whether or not the server has the extension:
// from now on the record outlives this connection's own extension set-up.
void JoinExtensionRecord(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  XGEQueryExtension(display, &eventBase, &errorBase);
}

std::mutex& LostMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::set<Display*>& Lost() {
  static auto* lost = new std::set<Display*>();
  return *lost;
}

// Our connections, whose I/O errors must not end the process.
std::set<Display*>& Ours() {
  static auto* ours = new std::set<Display*>();
  return *ours;
}

// Under LostMutex(): the handler that was in place before ours, for the
// connections of others.
XIOErrorHandler& PreviousIoHandler() {
  static XIOErrorHandler previous = nullptr;
  return previous;
}

// Xlib's default I/O error handler ends the process; for our connections this
// one returns, and Xlib then calls the connection's exit handler below.
int OnIoError(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(LostMutex());
    if (Ours().count(display) != 0) return 0;
    previous = PreviousIoHandler();
  }
  return previous != nullptr ? previous(display) : 0;
}

// Called by Xlib after its I/O error handler; returning (instead of Xlib's
// exit) leaves the connection dead but the process running.
void OnConnectionLost(Display* display, void* /*userData*/) {
  std::lock_guard<std::mutex> lock(LostMutex());
  Lost().insert(display);
}

}  // namespace

void ReclaimX11ErrorHandlers() {
  ReclaimErrorTrap();
  // Qt's X connection sets a process-wide I/O handler of its own that ends the
  // process, and so may any library that opens one after us: ours goes back
  // on top, and the one found there handles the connections of others.
  // Xlib's own lock is taken outside ours, as when Xlib calls OnIoError.
  const XIOErrorHandler found = XSetIOErrorHandler(OnIoError);
  if (found == OnIoError) return;
  std::lock_guard<std::mutex> lock(LostMutex());
  PreviousIoHandler() = found;
}

_XDisplay* OpenX11Display(const char* name) {
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  std::lock_guard<std::mutex> turn(JoinCloseMutex());
  JoinExtensionRecord(display);
  return display;
}

void CloseX11Display(_XDisplay* display) {
  if (display == nullptr) return;
  std::lock_guard<std::mutex> turn(JoinCloseMutex());
  XCloseDisplay(display);
}

_XDisplay* OpenX11Connection(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return nullptr;
  TrapErrorsOf(display);
  // Ours before its first round trip, and in the same turn as its join: a
  // close that freed this address earlier has taken it out of Ours by then.
  std::lock_guard<std::mutex> turn(JoinCloseMutex());
  {
    std::lock_guard<std::mutex> lock(LostMutex());
    Ours().insert(display);
  }
  ReclaimX11ErrorHandlers();
  XSetIOErrorExitHandler(display, OnConnectionLost, nullptr);
  JoinExtensionRecord(display);
  return display;
}

bool X11ConnectionLost(_XDisplay* display) {
  std::lock_guard<std::mutex> lock(LostMutex());
  return Lost().count(display) != 0;
}

void CloseX11Connection(_XDisplay* display) {
  if (display == nullptr) return;
  StopTrappingErrorsOf(display);
  if (X11ConnectionLost(display)) {
    // XCloseDisplay would wait forever for replies from a dead server: only
    // the socket is closed, and the connection's memory is left behind (in
    // libXext's record too, which therefore stays).
    close(ConnectionNumber(display));
    return;
  }
  std::lock_guard<std::mutex> turn(JoinCloseMutex());
  // A server that went unnoticed is found gone by the close itself, which
  // marks the connection lost and frees it anyway: the mark goes with it,
  // or the next connection given this address would count as lost.
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(LostMutex());
  Ours().erase(display);
  Lost().erase(display);
}

}  // namespace orvan::internal
