// What every tool's stderr lines share: a UTC timestamp and the tool's name
// in front of server log lines, and errno causes in the C library's wording.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvan::internal {

// ISO-8601 in UTC with milliseconds: "2026-12-14T02:03:44.123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point at);

// "2026-12-14T02:03:44.123Z orvan-signal: ", for a server's log line.
std::string LogPrefix(const std::string& toolName);
std::string LogPrefix(const std::string& toolName, std::chrono::system_clock::time_point at);

// Writes "LogPrefix(toolName)message\n" to stderr in one write, so lines of
// several threads never interleave. The message goes through
// EscapeControlBytes: text a client chose (user ids, paths, peer names) never
// reaches the operator's terminal as control bytes or a second line.
void WriteLogLine(const std::string& toolName, std::string_view message);

// The text std::strerror gives for `error` ("No such file or directory"),
// safe to call from any thread.
std::string ErrnoText(int error);

}  // namespace orvan::internal
