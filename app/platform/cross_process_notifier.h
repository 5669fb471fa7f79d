// Named notifications between the application's processes (GUI and host), in
// the place of the desktop's distributed notifications: a name and nothing
// else, delivered to every observer in every process of this user, the
// posting process included.
//
// Backend: a D-Bus signal on the session bus. The session bus admits only
// this user's processes (its daemon authenticates each connection's uid), so
// every sender is one of ours; asking the bus for a sender's uid on receipt
// would fail for senders that already left. Without a session bus, posting
// and observing do nothing and report false: the other process then sees a
// change at its next read of the shared preferences.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestov {

class ICrossProcessNotifier {
 public:
  using Handler = std::function<void()>;
  virtual ~ICrossProcessNotifier() = default;

  // Whether a session bus answered.
  virtual bool connected() const = 0;
  // Posts `name`. Main thread.
  virtual bool post(const std::string& name) = 0;
  // Calls `handler` on the main thread whenever `name` is posted. Returns an
  // id for removeObserver, 0 when not connected. Main thread.
  virtual int addObserver(const std::string& name, Handler handler) = 0;
  virtual void removeObserver(int id) = 0;
};

// Needs a running QCoreApplication (the Qt event loop delivers the signals).
std::unique_ptr<ICrossProcessNotifier> CreateDbusNotifier();

}  // namespace kestov
