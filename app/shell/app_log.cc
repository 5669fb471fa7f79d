#include "shell/app_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "files/user_file.h"

namespace kestov {

void AppLog(std::string_view line) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(stamp + n, sizeof stamp - n, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
  std::string text = std::string(stamp) + "kestovvexi[" + std::to_string(getpid()) + "] ";
  text.append(line);
  text.push_back('\n');
  WriteAllToFd(STDERR_FILENO, text);
}

void AppLogf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    AppLog(std::string_view(buffer, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  AppLog(big);
}

}  // namespace kestov
