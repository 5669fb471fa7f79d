// The host's side of the "ime:" family: its keyboard input sources for the
// controller with full access. "ime:get" is answered with the list at once;
// "ime:set=<id>" and "ime:next" switch the host's source and send the list
// 300 ms later whatever the switch did (the controller sees the state that
// holds). A change on the host (another program, a person at the host)
// pushes the list too. Only the full-access controller is answered.
// Threads: the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session/ime/input_sources.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

class HostInputSourceResponder {
 public:
  struct Hooks {
    // The controller with full access; empty when none (or files only).
    std::function<std::string()> fullAccessPeer;
    // A control message to `user`.
    std::function<void(const std::string& user, const std::string& text)> send;
    std::function<void(const std::string& line)> log;
  };

  // `sources` and `scheduler` outlive the responder.
  HostInputSourceResponder(IInputSources& sources, ISessionScheduler& scheduler, Hooks hooks);
  ~HostInputSourceResponder();

  // One "ime:" text from `from`; others than the full-access peer are ignored.
  void handleMessage(const std::string& from, const std::string& text);
  // hostSendInputSources: the list to the full-access controller, if any.
  void sendList();
  // The sources changed: the list goes out once for a burst of notices.
  void onSourcesChanged();

  static constexpr double kListAfterSwitchSeconds = 0.3;
  static constexpr double kChangeCoalesceSeconds = 0.05;

 private:
  void sendListLater(double seconds, uint64_t* task);
  void log(const std::string& line) const;

  IInputSources& sources_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_;
  uint64_t afterSwitchTask_ = 0;
  uint64_t changeTask_ = 0;
};

}  // namespace kestov
