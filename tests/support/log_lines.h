// Picks gathered SDK log lines for a test's failure message.
#pragma once

#include <string>

#include "support/log_capture.h"

namespace orvan::test {

// The lines of `logs` that contain `needle`, joined.
inline std::string JoinedLogLines(const LogCapture& logs, const std::string& needle) {
  std::string out;
  for (const std::string& line : logs.matching(needle)) out += line;
  return out;
}

}  // namespace orvan::test
