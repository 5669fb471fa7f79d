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

// Opens the display (empty: $DISPLAY), asks for XTEST and closes it again.
DisplayAccess CheckDisplayAccess(const std::string& displayName = {});

}  // namespace kestov
