// What the X server grants this process, checked rather than assumed: X
// lets every client of a display read its pixels (screen capture) and, when
// the server offers the XTEST extension, post input (what accessibility
// trust grants elsewhere). Free of Xlib's headers.
// Threads: any.
#pragma once

#include <string>

namespace kestov {

struct DisplayAccess {
  std::string display;     // the name checked ($DISPLAY when empty)
  bool capture = false;    // the display could be opened
  bool injection = false;  // and it offers XTEST
};

// The process uses Xlib from several threads, each with connections of its
// own (capture, clipboard, input, the host's watches); Xlib's shared state is
// guarded only once this ran, and it must run before any other Xlib call.
void InitXlibForThreads();

// A write to the socket of an X server that went away raises SIGPIPE, whose
// default ends the process before Xlib can tell anyone: the process ignores
// it, so the write fails with EPIPE and the connection's watcher sees the
// loss and stops. Early in main, before any X connection. Children the
// process starts get the default back before they exec.
void IgnoreBrokenPipes();

// Qt's X connection, made with the QApplication, sets process-wide Xlib
// handlers of its own that end the process when any X connection is lost:
// right after the QApplication is made, ours (which keep the SDK's and our
// connections' losses to those connections) go back on top.
void KeepXlibHandlersOverQt();

// Qt itself ends the process with exit(1) from the main thread when its own
// X connection breaks (the display went away), while the capture, encoder and
// watcher threads still run: exit's handlers then destroy what those threads
// use. From this call on, an exit that main() did not announce with
// PlannedExit() ends the process at once with Qt's status instead, running
// no other handler: only `lastWords` (may be null), which saves the log.
// Once, on the main thread, after the QApplication is made.
void EndAtOnceOnUnplannedExit(void (*lastWords)());
// main() is about to return (or exit) in order.
void PlannedExit();

// Opens the display (empty: $DISPLAY), asks for XTEST and closes it again.
DisplayAccess CheckDisplayAccess(const std::string& displayName = {});

}  // namespace kestov
