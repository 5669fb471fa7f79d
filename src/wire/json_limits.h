// Bounds on JSON read from outside: nesting is checked on the text, before a
// parser builds (or a printer recurses into) anything.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvan::wire {

// Nesting every reader of outside JSON accepts (the envelope's limit too).
inline constexpr int kMaxJsonNesting = 64;

// Whether the text may hold comments (the local configuration files, read
// with comments allowed): "//" to the end of the line and "/* */" outside
// string literals then hold no brackets.
enum class JsonComments { kNone, kAllowed };

// True when arrays and objects outside string literals nest more than
// `maxDepth` levels. Linear, no allocation.
bool JsonNestedDeeperThan(std::string_view text, int maxDepth = kMaxJsonNesting,
                          JsonComments comments = JsonComments::kNone);

// Parses without exceptions; a discarded value (`is_discarded()`) for text
// that is not JSON or nests deeper than `maxDepth`.
nlohmann::json ParseJsonBounded(std::string_view text, int maxDepth = kMaxJsonNesting);

}  // namespace orvan::wire
