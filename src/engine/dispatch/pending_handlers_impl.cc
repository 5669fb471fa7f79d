// Inbound handlers and session-end steps whose machinery (room sync, screen
// capture) is not built yet. Each logs at verbose level and changes nothing;
// the dispatcher already routes to them.
#include <string>

#include <nlohmann/json.hpp>

#include "engine/sessions/channel_session.h"
#include "engine/dispatch/pending_handlers_impl.h"
#include "engine/core/control_thread.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

void NotHandledYet(const std::shared_ptr<ChannelSession>& session, const char* handler) {
  RTC_LOG(LS_VERBOSE) << "[" << (session ? session->connectionId() : std::string("-")) << "] "
                      << handler << ": not handled in this build";
}

}  // namespace

PendingHandlersImpl::PendingHandlersImpl(IEngineContext& context) : context_(context) {}

void PendingHandlersImpl::onRoomUpdate(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  NotHandledYet(s, "onRoomUpdate");
}
void PendingHandlersImpl::onRoomSnapshot(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  NotHandledYet(s, "onRoomSnapshot");
}
void PendingHandlersImpl::onRoomDigest(const SessionPtr& s, const nlohmann::json&) {
  ORVAN_DCHECK_RUN_ON(context_.controlThread());
  NotHandledYet(s, "onRoomDigest");
}
void PendingHandlersImpl::stopScreenCapture(int32_t) {
  NotHandledYet(nullptr, "stopScreenCapture");
}

}  // namespace orvan
