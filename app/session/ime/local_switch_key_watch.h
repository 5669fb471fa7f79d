// The controller's own input-source switch, meant for the host. On a Linux
// desktop the switch key (an XKB "grp:" toggle such as Alt+Shift, or the
// desktop's Super+Space) is acted on by the X server or the desktop shell:
// what the controller's window sees is its own keyboard group changing.
// When that happens while the keyboard goes to the host (paired, the
// session window active, the picture focused, keys forwarded) and the
// host's list is known, the change is taken as the switch key pressed for
// the host: the local source is put back and the host is told "ime:next".
// Otherwise the new local source is simply recorded.
// Threads: the main thread.
#pragma once

#include <functional>
#include <string>

#include "session/ime/input_sources.h"

namespace kestov {

class LocalSwitchKeyWatch {
 public:
  struct Hooks {
    // Paired (not files only), the window active, the picture focused and
    // forwarding keys.
    std::function<bool()> keyboardGoesToHost;
    // A host list of sources has arrived.
    std::function<bool()> hostListKnown;
    // "ime:next" to the host.
    std::function<void()> sendNext;
    std::function<void(const std::string&)> log;
  };

  // `local` (this machine's sources) outlives the watch.
  LocalSwitchKeyWatch(IInputSources& local, Hooks hooks) : local_(local), hooks_(std::move(hooks)) {}

  // startLocalInputSourceWatch: records the current local source; once.
  void start();
  bool started() const { return started_; }
  // The local sources changed (posted from the backend's notice).
  void onLocalSourcesChanged();
  const std::string& recordedId() const { return recordedId_; }

 private:
  IInputSources& local_;
  Hooks hooks_;
  bool started_ = false;
  std::string recordedId_;
};

}  // namespace kestov
