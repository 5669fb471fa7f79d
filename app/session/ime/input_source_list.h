// The "ime:" family's texts and their limits. A list travels as
// "ime:list=" followed by a compact JSON array of {"id", "name", "cur"}.
// What a peer sends is checked before anything uses it: a list that is too
// long, has too many entries, an over-long or control-character id or name,
// or is not an array of objects is refused whole (never cut into another
// valid list). Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ime/input_sources.h"

namespace kestov {

inline constexpr std::string_view kInputSourceGet = "ime:get";
inline constexpr std::string_view kInputSourceNext = "ime:next";
inline constexpr std::string_view kInputSourceSetPrefix = "ime:set=";
inline constexpr std::string_view kInputSourceListPrefix = "ime:list=";

// A keyboard has a handful of sources (XKB at most four groups).
inline constexpr size_t kMaxInputSources = 64;
inline constexpr size_t kMaxInputSourceIdBytes = 256;
inline constexpr size_t kMaxInputSourceNameBytes = 256;
inline constexpr size_t kMaxInputSourceListBytes = 64 * 1024;

// "ime:list=[...]" for these entries (the first kMaxInputSources; names made
// UTF-8 (U+FFFD for stray bytes), then cut to the limit at a character
// boundary; entries with unusable ids left out).
std::string InputSourceListMessage(const std::vector<InputSourceEntry>& entries);

// The entries of the JSON after "ime:list="; nothing, with *why set, when the
// text is refused. A name that is not a text reads "?"; "cur" counts only
// when it is true.
std::optional<std::vector<InputSourceEntry>> ParseInputSourceList(std::string_view json, std::string* why);

// An id a peer may name: 1 to kMaxInputSourceIdBytes bytes of UTF-8, no
// control characters.
bool IsUsableInputSourceId(std::string_view id);

}  // namespace kestov
