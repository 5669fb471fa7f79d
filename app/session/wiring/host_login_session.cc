#include "session/wiring/host_login_session.h"

#include "platform/logind_session_watch.h"
#include "session/controller/main_window_controller.h"
#include "session/wiring/host_session_backends.h"
#include "shell/app_log.h"

namespace kestov {

HostLoginSession::HostLoginSession(MainWindowController& session, HostSessionBackends* backends,
                                   const std::string& busAddress)
    : HostLoginSession([backends] { if (backends) backends->loginSessionResignedActive(); },
                       [&session](bool active) { session.loginSessionActiveChanged(active); }, busAddress) {}

HostLoginSession::HostLoginSession(std::function<void()> privacyOff, std::function<void(bool active)> activeChanged,
                                   const std::string& busAddress)
    : watch_(CreateLogindSessionWatch(
          busAddress, ThisProcessLoginSession(),
          [privacyOff = std::move(privacyOff), activeChanged = std::move(activeChanged)](bool active) {
            // The shields belong to this session's screen: they do not follow
            // the user to another session.
            if (!active) privacyOff();
            activeChanged(active);
          },
          [](const std::string& line) { AppLog(line); })) {
  watch_->start();
}

HostLoginSession::~HostLoginSession() = default;

}  // namespace kestov
