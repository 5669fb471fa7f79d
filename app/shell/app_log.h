// The application's logging call: one line to standard error, which the log
// file reader (app_log_files.h) copies into the rotating log files.
// Free-threaded: each line is a single write, so lines never interleave.
#pragma once

#include <string_view>

namespace kestov {

void AppLog(std::string_view line);
// printf-style; the text is UTF-8.
void AppLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestov
