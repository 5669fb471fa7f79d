// Drops a known flood of identical log lines: a line carrying the flood text
// passes at most once every 5 seconds; when one passes after others were
// dropped, a summary line counting them goes out first. Not thread-safe: one
// reader owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestov {

inline constexpr std::string_view kLogFloodText = "Failed to lookup send time for packet";
inline constexpr int64_t kLogFloodWindowMs = 5000;

class LogFloodFilter {
 public:
  // Appends what of `line` (one line, with its line feed) should be written
  // to `out`, at time `nowMs` (any monotonic milliseconds).
  void filterLine(std::string_view line, int64_t nowMs, std::string* out);
  uint64_t dropped() const { return dropped_; }

 private:
  bool passed_any_ = false;
  int64_t last_passed_ms_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace kestov
