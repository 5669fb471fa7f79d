// The host's automatic rejoin follows its login session (logind): while
// another session is the active one of the seat, privacy goes off and no
// rejoin is attempted; when the session comes back a check runs at once.
//
// Threads: main thread only (the watch reports on the Qt event loop).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestov {

class HostSessionBackends;
class ILoginSessionWatch;
class MainWindowController;

class HostLoginSession {
 public:
  // `backends` may be null; both outlive this. `busAddress`: logind's bus,
  // empty for the system bus.
  HostLoginSession(MainWindowController& session, HostSessionBackends* backends, const std::string& busAddress = {});
  // What the host does on each change: `privacyOff` when its session stops
  // being the active one (before `activeChanged(false)`), then the rejoin's
  // pause or resume.
  HostLoginSession(std::function<void()> privacyOff, std::function<void(bool active)> activeChanged,
                   const std::string& busAddress);
  ~HostLoginSession();
  HostLoginSession(const HostLoginSession&) = delete;
  HostLoginSession& operator=(const HostLoginSession&) = delete;

 private:
  std::unique_ptr<ILoginSessionWatch> watch_;
};

}  // namespace kestov
