// The host's side of the "dlg:" family: while a controller has full access,
// the system dialogs open on this machine are scanned every 2 seconds and the
// list goes to that controller when it changed ("dlg:list=", an emptied list
// "[]" too); "dlg:get" and every press send it whatever it was. A press
// ("dlg:act=<id>,<index>,<fill>") runs on the dialogs thread, fills the
// stored login password first when asked (never when none is stored:
// "dlg:err=nopassword"), and is answered "dlg:ok" or "dlg:err=<reason>",
// followed by a fresh list 0.8 s later.
//
// Only the controller with full access is heard and answered; an answer is
// dropped when that controller changed meanwhile. The login password is read
// on the dialogs thread, handed to the dialog and wiped; it is never logged
// or sent. The log names a pressed button's program and title, and the
// number of dialogs, never their texts.
// Threads: the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/dialogs/dialog_worker.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class HostDialogWatch {
 public:
  struct Hooks {
    // The controller with full access (not files only); empty when none.
    std::function<std::string()> fullAccessPeer;
    std::function<void(const std::string& user, const std::string& text)> send;
    std::function<void(const std::string& line)> log;
    // The stored login password, nullopt when none. Called on the dialogs
    // thread.
    std::function<std::optional<std::string>()> loginPassword;
  };

  static constexpr double kScanPeriodSeconds = 2.0;
  static constexpr double kRescanAfterPressSeconds = 0.8;

  // `worker` and `scheduler` outlive the watch.
  HostDialogWatch(IDialogWorker& worker, ISessionScheduler& scheduler, Hooks hooks);
  ~HostDialogWatch();

  // hostStartDialogWatch: a scan now and every 2 s (nothing when running).
  void start();
  // hostStopDialogWatch: no more scans; the next start sends its first list.
  void stop();
  bool watching() const { return timer_ != 0; }
  // A "dlg:" text from `from`.
  void handleMessage(const std::string& from, const std::string& text);

 private:
  void scan(bool force);
  void arm();
  void log(const std::string& line) const;

  IDialogWorker& worker_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  uint64_t timer_ = 0;
  uint64_t rescan_ = 0;
  std::optional<std::string> lastSent_;
  // A timed scan is skipped while one is still out (an agent that answers
  // slowly must not pile scans up behind it).
  bool scanning_ = false;
  std::optional<bool> available_;
};

}  // namespace kestov
