// Inbound handlers and session-end steps whose machinery (room sync, screen
// capture) is not built yet. Each logs at verbose level and changes nothing;
// the dispatcher already routes to them.
#include <string>

#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

void NotHandledYet(const InteractiveEngineImpl::SessionPtr& session, const char* handler) {
  RTC_LOG(LS_VERBOSE) << "[" << (session ? session->connectionId() : std::string("-")) << "] "
                      << handler << ": not handled in this build";
}

}  // namespace

void InteractiveEngineImpl::onRoomUpdate(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  NotHandledYet(s, "onRoomUpdate");
}
void InteractiveEngineImpl::onRoomSnapshot(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  NotHandledYet(s, "onRoomSnapshot");
}
void InteractiveEngineImpl::onRoomDigest(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  NotHandledYet(s, "onRoomDigest");
}
void InteractiveEngineImpl::stopScreenCapture(int32_t) { NotHandledYet(nullptr, "stopScreenCapture"); }

}  // namespace orvan
