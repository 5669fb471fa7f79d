// The controller's side of the "ime:" family: the host's input sources as
// the host last listed them ("ime:list="), for the session window's menu,
// and the switch of the host's source to one of them ("ime:set=<id>").
// The window tells three states apart: no list ever came (a host that does
// not speak "ime:"), an empty list (the host could not read its sources),
// and a list. A change of the host's current source shows in the status.
// Threads: the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/ime/input_sources.h"

namespace kestov {

class RemoteInputSources {
 public:
  struct Hooks {
    // The window is paired with its host.
    std::function<bool()> paired;
    // A control message to the host.
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    std::function<void(const std::string&)> log;
    // The list changed (the menu follows).
    std::function<void()> changed;
  };

  explicit RemoteInputSources(Hooks hooks) : hooks_(std::move(hooks)) {}

  // An "ime:" text from the paired host (the dispatcher checked who): only
  // a well-formed "ime:list=" replaces the list.
  void handleReply(const std::string& text);
  // The channel was left: no list any more.
  void clear();

  bool listReceived() const { return list_.has_value(); }
  // The host's sources in its order; empty before a list came.
  const std::vector<InputSourceEntry>& entries() const;
  // The name of the host's current source; "" when none is marked.
  std::string currentName() const;
  // The menu item: "对方输入法:<current>" (or "对方输入法" when none is
  // marked) with the entries as its submenu; disabled "对方输入法(读不到)"
  // for an empty list and "对方输入法(对方版本不支持)" before any list.
  std::string menuTitle() const;
  bool menuEnabled() const { return list_ && !list_->empty(); }
  // A person picked entry `index`: "ime:set=<id>" while paired, for an
  // entry that has an id. False when nothing was sent.
  bool select(size_t index);

 private:
  Hooks hooks_;
  std::optional<std::vector<InputSourceEntry>> list_;
};

}  // namespace kestov
