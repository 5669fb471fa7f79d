// The real session window of both processes. In the GUI: the home window
// (device code field, the local host's code and PIN) and each control-session
// window (status, statistics, and the host's picture in a VideoRenderView
// that sends the mouse and keys back). In the host: the window behind the
// status item, with the host's X11 backends plugged into the session.
// Threads: the Qt main thread.
#pragma once

#include <memory>

#include "shell/session_window.h"

namespace kestov {

std::unique_ptr<ISessionWindow> CreateSessionWindow(bool controller);

// Makes the shell use CreateSessionWindow.
void InstallSessionWindows();

}  // namespace kestov
