// The controller's side of the "dlg:" family: the host's system dialogs as
// the host last listed them, the menu entries for them, the press sent for a
// picked button, and what the host answered, in the status line (and an
// alert for a failure).
// Threads: the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/dialogs/dialog_list.h"

namespace kestov {

class RemoteDialogs {
 public:
  struct Hooks {
    // The window is paired with its host.
    std::function<bool()> paired;
    // A control message to the host.
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    std::function<void(const std::string& title, const std::string& text)> alert;
  };

  // One menu entry: a dialog with its buttons as a submenu, or a disabled
  // line when there is none.
  struct MenuButton {
    std::string title;
    DialogAction action;
  };
  struct MenuEntry {
    std::string title;
    bool enabled = false;
    std::vector<MenuButton> buttons;
  };

  explicit RemoteDialogs(Hooks hooks) : hooks_(std::move(hooks)) {}

  // "pair:ok": asks for the host's list (the host starts watching).
  void requestList();
  // A "dlg:" text from the paired host (the dispatcher checked who).
  void handleReply(const std::string& text);
  // The channel was left: no list any more.
  void clear() { dialogs_.reset(); }

  bool listReceived() const { return dialogs_.has_value(); }
  const std::vector<DialogEntry>& dialogs() const;
  // addPeerDialogItemsToMenu: one entry per dialog; "对方没有系统弹窗" for an
  // empty list; "处理对方系统弹窗(对方版本不支持)" before any list.
  std::vector<MenuEntry> menuEntries() const;
  // onPeerDialogAction: the press, sent only while paired. False when
  // nothing was sent.
  bool act(const DialogAction& action);

 private:
  Hooks hooks_;
  std::optional<std::vector<DialogEntry>> dialogs_;
};

}  // namespace kestov
