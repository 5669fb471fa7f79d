// Where the updater's "[update] ..." lines go: standard error by default (the
// application turns its standard error into its log file); tests may catch them.
#pragma once

#include <functional>
#include <string>

namespace kestov {

// Writes one line. Free-threaded.
void UpdateLog(const std::string& line);

// Replaces the destination; an empty function restores standard error.
void SetUpdateLogSink(std::function<void(const std::string&)> sink);

}  // namespace kestov
