// Whether this user's login session is the active one of its seat, from
// systemd-logind over D-Bus: the session's "Active" property, followed
// through its PropertiesChanged signal and read again on the session's Lock
// and Unlock signals. Switching to another user's session (another user at
// the greeter, a text console) makes it inactive; a screen lock alone does
// not (a locked host must stay reachable for remote unlock).
//
// Which session: the one named by XDG_SESSION_ID, else the one of this
// process, else the user's graphical session (logind's "Display" of the
// user). The host runs as a systemd user service, which belongs to no session
// of its own, so the last is its usual case. A session that ends (logout) is
// reported inactive, and the user's next graphical session is followed from
// its login on (logind's SessionNew and SessionRemoved). Without a system
// bus or logind the watch says so once and reports nothing: the host then
// behaves as if its session were always active; a user with no graphical
// session yet is said once too, and followed from the first login.
//
// Threads: the thread that made it (it must run a Qt event loop); the
// handler is called there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestov {

class ILoginSessionWatch {
 public:
  virtual ~ILoginSessionWatch() = default;
  // Looks the session up and starts following it (asynchronously).
  virtual void start() = 0;
  virtual bool active() const = 0;
  // The session's object path once found; empty before, or when none was.
  virtual std::string sessionPath() const = 0;
  // Whether the lookup gave up (no bus, no logind, no session).
  virtual bool failed() const = 0;
};

struct LoginSessionWhere {
  // XDG_SESSION_ID of the process; empty when none.
  std::string sessionId;
  uint32_t pid = 0;
  uint32_t uid = 0;
};

// This process's session.
LoginSessionWhere ThisProcessLoginSession();

// `busAddress`: the bus logind is on; empty for the system bus.
// `activeChanged` receives each change of the session's state, starting from
// "active" (a session found inactive at start is a change).
std::unique_ptr<ILoginSessionWatch> CreateLogindSessionWatch(const std::string& busAddress, LoginSessionWhere where,
                                                             std::function<void(bool active)> activeChanged,
                                                             std::function<void(const std::string&)> log);

}  // namespace kestov
