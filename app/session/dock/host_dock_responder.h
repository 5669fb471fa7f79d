// The host's side of the "dock:" family, for the controller with full access
// only. "dock:get=<seq>[,full]" is answered with the dock in chunks (icons
// the controller already has are left out; ",full" or another controller
// sends them all again); a change of the running applications pushes a new
// copy (seq 0) 0.8 s after the last change of a burst, only when it differs
// from the last one sent. "dock:open=<x>,<path>" opens only an entry of the
// list last sent to that controller: a running one is activated, another one
// started from its .desktop entry (no shell).
// Threads: the main thread; reading and opening run as background work of
// the scheduler, their results come back to the main thread.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session/dock/host_dock_reader.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class HostDockResponder {
 public:
  struct Backend {
    // The dock now; icons left out for `skipIcons` (background thread).
    std::function<DockSnapshot(const std::set<std::string>& skipIcons)> read;
    // Raises `window` (background thread).
    std::function<bool(unsigned long window)> activate;
    // Starts `command` (background thread).
    std::function<bool(const std::vector<std::string>& command)> launch;
    // Starts watching the running applications (once; the first request).
    std::function<void()> startWatch;
  };
  struct Hooks {
    std::function<std::string()> fullAccessPeer;
    std::function<void(const std::string& user, const std::string& text)> send;
    std::function<void(const std::string& line)> log;
  };

  HostDockResponder(Backend backend, ISessionScheduler& scheduler, Hooks hooks);
  ~HostDockResponder();

  void handleMessage(const std::string& from, const std::string& text);
  // An application started or quit (main thread).
  void onAppsChanged();

  static constexpr double kPushDelaySeconds = 0.8;

 private:
  void sendDock(const std::string& seq, const std::string& peer);
  void open(const std::string& peer, long x, const std::string& path);
  std::string peer() const;
  void log(const std::string& line) const;

  Backend backend_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  std::string dockPeer_;
  std::set<std::string> iconsSent_;
  std::string lastSent_;
  DockSnapshot lastList_;
  bool watching_ = false;
  uint64_t pushTask_ = 0;
};

// Starts `command` without a shell, in a session of its own, with its
// standard streams on the null device; false when it could not start.
bool LaunchDetached(const std::vector<std::string>& command);

}  // namespace kestov
