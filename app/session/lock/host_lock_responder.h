// The host's side of the "lock:" family and its computer name ("host:"):
// to the controller with full access only, the capability (on while a
// screen locker exists and a login password is stored) and the screen's
// state when access is granted, on "lock:get", when the setting changes and
// whenever the screen locks or unlocks (watched once a second); "lock:screen"
// locks, "lock:unlock" types the stored password (RemoteUnlock) and answers
// when it is done, if the same controller still has access.
// Threads: the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/lock/login_password_store.h"
#include "session/lock/remote_unlock.h"
#include "session/lock/screen_locker.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class HostLockResponder {
 public:
  struct Hooks {
    // The controller with full access; empty when none (or files only).
    std::function<std::string()> fullAccessPeer;
    std::function<void(const std::string& user, const std::string& text)> send;
    std::function<void(const std::string& line)> log;
  };

  // `locker` and `unlock` may be null (no screen locker on this display: the
  // capability is 0); all outlive the responder.
  HostLockResponder(IScreenLocker* locker, RemoteUnlock* unlock, const ILoginPasswordReader& passwords,
                    ISessionScheduler& scheduler, Hooks hooks);
  ~HostLockResponder();

  // Full access granted: capability, state and this computer's name; the
  // state is watched while the access lasts.
  void onFullAccess();
  // hostSendLockCap: capability then state, to the full-access controller.
  void sendCap();
  void handleMessage(const std::string& from, const std::string& text);

  static constexpr double kStateWatchSeconds = 1.0;

 private:
  bool enabled() const;
  bool lockedNow();
  void sendState(bool locked);
  void watchState();
  void log(const std::string& line) const;
  std::string peer() const;

  IScreenLocker* locker_;
  RemoteUnlock* unlock_;
  const ILoginPasswordReader& passwords_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  uint64_t watchTask_ = 0;
  // The state last sent (-1 none yet).
  int sentState_ = -1;
};

// This computer's name for the controller's title: the pretty host name
// (/etc/machine-info), else the host name.
std::string ComputerName();

}  // namespace kestov
