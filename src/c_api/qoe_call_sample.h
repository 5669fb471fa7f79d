// One 1-second QoE sample of an engine session: the send side from the
// owner connection's local statistics, the receive side from its downlink
// statistics, one entry per remote user, and the media intent.
#pragma once

#include <string>
#include <vector>

#include "orvan/interactive_engine.h"
#include "qoe/qoe_call_binder.h"

namespace orvan::capi {

qoe::QoeCallBinder::MediaIntent QoeBinderIntent(const QoeMediaIntent& intent);

// `oneToOne`: the connection's recorded call type is "ONE_TO_ONE" (its
// send-side loss then comes as a fraction and the receive side has none).
void FillQoeWindowInput(const IInteractiveEngine& engine, const std::string& connection, bool oneToOne,
                        const std::vector<std::string>& remoteUsers, qoe::QoeCallBinder::WindowInput& input);

}  // namespace orvan::capi
