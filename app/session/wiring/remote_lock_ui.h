// The control window's remote lock and unlock: the state of the "lock:"
// family (RemoteLockControls) shown as the More menu's two entries, its
// alerts and the unlock question as sheets on the session window; and the
// host's computer name ("host:name=") remembered for the device.
// Threads: the main thread.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "session/lock/remote_lock_controls.h"

class QMenu;
class QMessageBox;
class QWidget;

namespace kestov {

class RemoteLockUi {
 public:
  struct Hooks {
    std::function<bool()> paired;
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    // The joined channel (the host's device id); empty when none.
    std::function<std::string()> channelId;
  };

  RemoteLockUi(QWidget* window, Hooks hooks);
  ~RemoteLockUi();

  RemoteLockControls& controls() { return *controls_; }
  // The two More-menu entries, with their titles and state as they are now.
  void addMenuItems(QMenu* menu);
  // The text after "host:name=" from the paired host: remembered as the
  // device's name unless it has one (the toolbar and the home view show it).
  void onHostName(const std::string& base64);

  // For tests: the open question, if any.
  QMessageBox* unlockPrompt() const { return prompt_; }

 private:
  void showPrompt();
  void dismissPrompt();

  QWidget* const window_;
  const Hooks hooks_;
  std::unique_ptr<RemoteLockControls> controls_;
  QPointer<QMessageBox> prompt_;
};

}  // namespace kestov
