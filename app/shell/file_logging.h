// Sends the process's standard error through a pipe to a reader thread that
// copies every line to the previous standard error and to the rotating log
// files, minus the known flood (log_flood_filter.h).
#pragma once

#include <string>

namespace kestov {

// Once, at start-up. `prefix`: "host_" or "app_". Returns the log file's
// path; empty when no file could be made (standard error is then unchanged).
std::string SetupFileLogging(const std::string& folder, const std::string& prefix);

// Puts standard error back and waits until the reader has written what it
// had (up to a second), so that the last lines before an exit reach the file.
void FinishFileLogging();

}  // namespace kestov
