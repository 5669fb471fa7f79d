// Reader of the internal configuration file, the JSON-with-comments file the
// SDK reads too: "//" and "/* */" comments and trailing commas are allowed.
// Pure functions, free-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestov {

inline constexpr const char* kInternalConfigFileName = "orvan_sdk_internal.json";
inline constexpr const char* kInternalConfigEnv = "VEXICAP_SDK_INTERNAL_CONFIG";

// The text without comments and without commas that come right before a "}"
// or "]" (white space between allowed). Strings are left exactly as they are.
std::string StripJsonComments(std::string_view text);

struct ParsedConfig {
  std::optional<nlohmann::json> object;  // set when the text parsed into an object
  std::string error;                     // else why not; empty when the text was empty
};
ParsedConfig ParseInternalConfigText(std::string_view text);

// The value of VEXICAP_SDK_INTERNAL_CONFIG when set and non-empty (not checked
// for existence); else "orvan_sdk_internal.json" beside the executable when it
// exists; else empty.
std::string DefaultInternalConfigPath();

// The top-level member `section` of the file at DefaultInternalConfigPath()
// when it is an object; nullopt otherwise (no path, unreadable, not parsed).
std::optional<nlohmann::json> InternalConfigSection(const std::string& section);

}  // namespace kestov
