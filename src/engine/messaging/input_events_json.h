// The strict input-event reader on an already parsed JSON value, shared by
// parseInputEvent and the receive-side classification of data-channel frames.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "orvan/input_events.h"

namespace orvan::internal {

// Parses text that may become an input event. Discarded (is_discarded()) for
// text that is not JSON, that holds a NUL byte (the parser would stop there
// and ignore what follows), or that repeats a key in any object: such text
// could be read as another, valid event. Also for text nested deeper than
// wire::kMaxJsonNesting levels, as every reader of a peer's JSON refuses it.
nlohmann::json ParseStrictJson(std::string_view text);

// Same contract as orvan::parseInputEvent, for a parsed value.
int ParseInputEventJson(const nlohmann::json& value, MouseMoveEvent& move,
                        MouseButtonEvent& button, MouseScrollEvent& scroll, KeyboardEvent& key,
                        ClipboardEvent& clipboard);

}  // namespace orvan::internal
