// How the SDK reads its own settings files and reports the ones it cannot use.
#pragma once

#include <string>

namespace orvan::internal {

// The whole file into `text`. False with `reason` set (the system's words,
// e.g. "Permission denied") when it cannot be opened or read.
bool ReadSettingsFile(const std::string& path, std::string& text, std::string& reason);

// A settings file (the internal configuration, the log key) that is ignored:
// a warning in the log and, once per distinct message in the process, one
// line on stderr, because file logging is often off or encrypted when a
// deployment gets its files wrong. `message` names the file and the reason,
// never anything read from the file. Free-threaded.
void ReportSettingsProblem(const std::string& message);

}  // namespace orvan::internal
