#include "tool_log.h"

#include <string.h>
#include <time.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "wire/terminal_text.h"

namespace orvan::internal {

std::string UtcTimestamp(std::chrono::system_clock::time_point at) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto sinceEpoch = duration_cast<milliseconds>(at.time_since_epoch()).count();
  // Floor division, so instants before 1970 keep a millisecond part in 0..999.
  long long seconds = sinceEpoch / 1000;
  long long millis = sinceEpoch % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t wholeSeconds = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&wholeSeconds, &utc);
  char text[64];  // wide enough for any year the compiler can imagine
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string LogPrefix(const std::string& toolName) {
  return LogPrefix(toolName, std::chrono::system_clock::now());
}

std::string LogPrefix(const std::string& toolName, std::chrono::system_clock::time_point at) {
  return UtcTimestamp(at) + " " + toolName + ": ";
}

void WriteLogLine(const std::string& toolName, std::string_view message) {
  const std::string line = LogPrefix(toolName) + wire::EscapeControlBytes(message, wire::LineBreaks::kEscape) + "\n";
  // stderr is unbuffered: one write(2) keeps the line whole.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    written += static_cast<size_t>(n);
  }
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or a static string.
  return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace orvan::internal
