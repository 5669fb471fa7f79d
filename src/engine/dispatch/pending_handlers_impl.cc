// Session-end steps whose machinery (screen capture) is not built yet. Each
// logs at verbose level and changes nothing; the join flow already calls them.
#include "engine/dispatch/pending_handlers_impl.h"

#include "internal/webrtc_compat.h"

namespace orvan {

PendingHandlersImpl::PendingHandlersImpl(IEngineContext& context) : context_(context) {}

void PendingHandlersImpl::stopScreenCapture(int32_t) {
  RTC_LOG(LS_VERBOSE) << "[-] stopScreenCapture: not handled in this build";
}

}  // namespace orvan
