// A control-session window's share of the "ime:" family: the host's input
// sources (asked for with "ime:get" once paired, kept for the window's menu,
// picked by index) and this machine's own switch key turned into "ime:next"
// (LocalSwitchKeyWatch over this display's XKB groups).
// Threads: the Qt main thread (the local backend's notices are posted to it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/ime/local_switch_key_watch.h"
#include "session/ime/remote_input_sources.h"
#include "session/ime/x11_input_sources.h"

namespace kestov {

class ControllerInputSources {
 public:
  struct Hooks {
    std::function<bool()> paired;
    // A control message to the host.
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    std::function<void(const std::string&)> log;
    // Keys typed now go to the host (window active, picture focused,
    // forwarding).
    std::function<bool()> keyboardGoesToHost;
  };

  explicit ControllerInputSources(Hooks hooks);
  ~ControllerInputSources();

  // "pair:ok": ask for the host's list; the local watch starts (once).
  void onPaired();
  // The channel was left or the pairing ended.
  void onUnpaired();
  // An "ime:" text from the paired host.
  void handleReply(const std::string& text) { remote_.handleReply(text); }
  // For the window's menu: the host's list, its title, a pick.
  const RemoteInputSources& remote() const { return remote_; }
  bool select(size_t index) { return remote_.select(index); }

 private:
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  RemoteInputSources remote_;
  std::unique_ptr<X11InputSources> local_;
  std::unique_ptr<LocalSwitchKeyWatch> watch_;
};

}  // namespace kestov
