// The X server's keyboard layouts as input sources: the XKB groups of the
// core keyboard (at most four). An entry's id is "xkb:<group number>:<layout>"
// (the layout as the keymap's symbols name it, "de(nodeadkeys)"; without one
// "xkb:<group number>"), its name the group's name ("German"). Selecting
// locks the group (XkbLockGroup), as a layout switch key does. A watcher
// thread on a connection of its own reports group changes (XkbStateNotify)
// and new layouts (a new keymap or new group names).
// Free of Xlib's headers.
// Threads: list and select on one thread (the main thread); the change
// handler runs on the watcher's thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/ime/input_sources.h"

struct _XDisplay;

namespace kestov {

class X11InputSources : public IInputSources {
 public:
  // Nothing, with *error set, when the display cannot be opened or has no XKB.
  static std::unique_ptr<X11InputSources> Open(const std::string& displayName, std::string* error);
  ~X11InputSources() override;
  X11InputSources(const X11InputSources&) = delete;
  X11InputSources& operator=(const X11InputSources&) = delete;

  std::vector<InputSourceEntry> list() override;
  bool selectSourceId(const std::string& id) override;
  void selectNext() override;
  void setChangeHandler(std::function<void()> handler) override;

  // The layouts of each group as a symbols name lists them
  // ("pc+us+de:2+inet(evdev)" gives "us" for group 1 and "de" for group 2);
  // "" for a group it does not name.
  static std::vector<std::string> LayoutsOfSymbols(const std::string& symbols, int groups);

 private:
  X11InputSources(_XDisplay* display, int eventBase);
  bool startWatch(const std::string& displayName);
  void watch(_XDisplay* display, int eventBase);
  bool selectGroup(int group);

  _XDisplay* display_;
  const int eventBase_;
  std::thread watcher_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex handlerLock_;
  std::function<void()> handler_;
};

}  // namespace kestov
