#include "session/wiring/host_login_session.h"

#include "platform/logind_session_watch.h"
#include "session/controller/main_window_controller.h"
#include "session/wiring/host_session_backends.h"
#include "shell/app_log.h"

namespace kestov {

HostLoginSession::HostLoginSession(MainWindowController& session, HostSessionBackends* backends,
                                   const std::string& busAddress)
    : watch_(CreateLogindSessionWatch(
          busAddress, ThisProcessLoginSession(),
          [&session, backends](bool active) {
            // The shields belong to this session's screen: they do not follow
            // the user to another session.
            if (!active && backends) backends->loginSessionResignedActive();
            session.loginSessionActiveChanged(active);
          },
          [](const std::string& line) { AppLog(line); })) {
  watch_->start();
}

HostLoginSession::~HostLoginSession() = default;

}  // namespace kestov
