// The host window's share of the "dlg:" family: the dialogs thread over the
// accessibility bus (AtspiSystemDialogs) and the watch that lists the
// system dialogs to the controller with full access and presses their
// buttons for it. The login password comes from the secret store (the item
// the remote-unlock setting writes); without it the fill is refused
// ("dlg:err=nopassword").
// Threads: the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/dialogs/dialog_worker.h"
#include "session/dialogs/host_dialog_watch.h"

namespace kestov {

class ISecretStore;

class HostDialogs {
 public:
  struct Hooks {
    // The controller with full access (not files only); empty when none.
    std::function<std::string()> fullAccessPeer;
    std::function<void(const std::string& user, const std::string& text)> send;
    std::function<void(const std::string& line)> log;
  };

  // `secrets` is read on the dialogs thread.
  HostDialogs(std::shared_ptr<ISecretStore> secrets, ISessionScheduler& scheduler, Hooks hooks);
  ~HostDialogs();

  // Full access granted: the watch starts. Access ended: it stops.
  void onFullAccess() { watch_->start(); }
  void onAccessEnded() { watch_->stop(); }
  void handleMessage(const std::string& from, const std::string& text) { watch_->handleMessage(from, text); }

 private:
  std::unique_ptr<DialogWorkerThread> worker_;
  std::unique_ptr<HostDialogWatch> watch_;
};

}  // namespace kestov
