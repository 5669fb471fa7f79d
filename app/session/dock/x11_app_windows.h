// The host display's application windows for the dock: the window manager's
// list (_NET_CLIENT_LIST) when one keeps it, else the mapped top-level
// windows that carry a WM_CLASS (a bare X server, as in tests); each with
// its class, title, pid and _NET_WM_ICON. Activation asks the window manager
// (_NET_ACTIVE_WINDOW) and, for a bare server, raises and focuses the window
// itself. A watcher thread reports changes of the list.
// Threads: windows() and activate() on any one thread at a time; the change
// handler runs on the watcher thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestov {

struct AppWindow {
  unsigned long id = 0;
  std::string instance;  // WM_CLASS res_name
  std::string wmClass;   // WM_CLASS res_class
  std::string title;
  long pid = 0;
  // The largest _NET_WM_ICON up to 256 pixels wide (ARGB, row by row).
  int iconWidth = 0;
  int iconHeight = 0;
  std::vector<uint32_t> iconArgb;
};

class X11AppWindows {
 public:
  static std::unique_ptr<X11AppWindows> Open(const std::string& displayName, std::string* error);
  ~X11AppWindows();

  std::vector<AppWindow> windows();
  bool activate(unsigned long window);
  // Starts the watcher; `changed` runs on its thread for every change of
  // the list (windows mapped, unmapped, destroyed, the client list).
  bool watch(std::function<void()> changed);

 private:
  struct State;
  explicit X11AppWindows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestov
