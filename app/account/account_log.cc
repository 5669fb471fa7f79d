#include "account/account_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kestov {

void AccountLog(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line, so that lines of several threads never interleave.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void AccountLogf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  AccountLog(buffer);
}

}  // namespace kestov
