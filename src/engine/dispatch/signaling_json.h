// Lenient readers of inbound signaling JSON, shared by the signaling handlers.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace orvan {

// `object[key]` when `object` is an object holding a string there; otherwise
// `fallback`. Never throws.
std::string safeString(const nlohmann::json& object, const std::string& key,
                       const std::string& fallback);

// `object[key]` when it is a JSON integer (signed or unsigned) that fits a
// signed 64-bit value; otherwise `fallback` (floats and numeric strings too).
// Never throws.
int64_t jsonInt64(const nlohmann::json& object, const std::string& key, int64_t fallback);

// `value` as compact JSON text (object members in key order); invalid UTF-8
// is replaced, never thrown on.
std::string compactJson(const nlohmann::json& value);

// A room-sync v2 participant descriptor in the older form: each media member
// stays only when its declaration flag is the JSON boolean true. Anything but
// an object comes back unchanged.
nlohmann::json legacyFromV2Descriptor(const nlohmann::json& descriptor);

// The user leave code of a LEAVE or BYE payload's `reason` word.
int32_t leaveReasonFromPayload(const nlohmann::json& payload);

}  // namespace orvan
