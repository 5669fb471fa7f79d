// The ./run.sh session pairs its controller with the host it started on this
// machine without a person typing the PIN. Only there: with
// VEXI_PIN_FROM_LOCAL_HOST=1 and the test hooks on (KESTOVVEXI_TEST_HOOKS=1),
// and only for the local host's own device code (its published state holds
// the code and the PIN), the PIN prompt is answered with that host's PIN. Any
// other device, or without both variables, a person is asked.
// Threads: any.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/host_assist.h"

namespace kestov {

// The PIN to answer the prompt for `deviceCode` with; nothing: ask a person.
// `localHost` reads the state the host running for this user published (asked
// only when the variables allow the answer).
std::optional<std::string> LocalHostPinAnswer(const std::string& deviceCode,
                                              const std::function<std::optional<HostState>()>& localHost);

}  // namespace kestov
