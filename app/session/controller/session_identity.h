// User ids in a host's channel. Free-threaded.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

// The host's user id in its own channel.
inline constexpr const char* kHostUserId = "controlled";

// "ctl", the first 12 characters of the device id (all of it when shorter) and
// the window's 4-character suffix.
std::string ControllerUserId(const std::string& deviceId, const std::string& suffix);

// `text` without the characters of `blanks` at either end (ids typed into a
// field, or read from a file).
std::string Trimmed(std::string_view text, std::string_view blanks);

// 4 random lower-case hex characters: each control window's own suffix.
std::string NewConnectionSuffix();

}  // namespace kestov
