// The strict input-event reader on an already parsed JSON value, shared by
// parseInputEvent and the receive-side classification of data-channel frames.
#pragma once

#include <nlohmann/json.hpp>

#include "orvan/input_events.h"

namespace orvan::internal {

// Same contract as orvan::parseInputEvent, for a parsed value.
int ParseInputEventJson(const nlohmann::json& value, MouseMoveEvent& move,
                        MouseButtonEvent& button, MouseScrollEvent& scroll, KeyboardEvent& key,
                        ClipboardEvent& clipboard);

}  // namespace orvan::internal
