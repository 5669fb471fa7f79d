// Repeated log lines held back (the escaping of client text in log lines is
// WriteLogLine's, tool_log.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace orvan::internal {

// Lets a repeated log line through at most once per period.
// Thread contract: one thread.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds period = std::chrono::seconds(1)) : period_(period) {}

  // True when a line may be written now; `*heldBack` is then the number of
  // lines held back since the last one written.
  bool allow(size_t* heldBack);

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point last_{};
  bool wrote_ = false;
  size_t held_ = 0;
};

}  // namespace orvan::internal
