// The host's foreground window on its X server, as a window manager
// announces it: the root window's _NET_ACTIVE_WINDOW (EWMH), watched for
// changes (PropertyNotify) on a connection and thread of the watch's own.
// Each change reports the active window with its title (_NET_WM_NAME, else
// WM_NAME), its place in root coordinates, the XRandR monitor under its
// centre (its id is the monitor's name atom, as the engine's screen list
// names displays), and whether it is this program's own window (this
// process's by _NET_WM_PID, another process's by WM_CLASS "kestovvexi") or
// part of the desktop itself (a desktop or dock window).
// Free of Xlib's headers.
// Threads: start and stop on the owner's thread; the handler runs on the
// watch's thread (post it to the main queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct _XDisplay;

namespace kestov {

struct FocusWindow {
  // The active window; 0 when none (or it is not on screen).
  uint64_t window = 0;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The monitor under the window's centre; 0 when none.
  uint32_t screenId = 0;
  // A window of this program (this process, or another one by WM_CLASS).
  bool ours = false;
  // The desktop's own surfaces: a desktop or dock window.
  bool desktopWindow = false;
};

class X11FocusWatch {
 public:
  using Handler = std::function<void(const FocusWindow& window)>;

  X11FocusWatch(std::string displayName, Handler onChange);
  ~X11FocusWatch();
  X11FocusWatch(const X11FocusWatch&) = delete;
  X11FocusWatch& operator=(const X11FocusWatch&) = delete;

  // Reports the active window once, then every change. False when the
  // display cannot be reached.
  bool start();
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run(_XDisplay* display);

  const std::string displayName_;
  const Handler onChange_;
  std::thread thread_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace kestov
