#include "shell/log_flood_filter.h"

#include <cstdio>

namespace kestov {

void LogFloodFilter::filterLine(std::string_view line, int64_t nowMs, std::string* out) {
  if (line.size() < kLogFloodText.size() || line.find(kLogFloodText) == std::string_view::npos) {
    out->append(line);
    return;
  }
  if (passed_any_ && nowMs - last_passed_ms_ < kLogFloodWindowMs) {
    ++dropped_;
    return;
  }
  passed_any_ = true;
  last_passed_ms_ = nowMs;
  if (dropped_ > 0) {
    // Written straight to the output: sent through the logging call, the
    // summary would carry the flood text back into this filter and be dropped.
    char summary[160];
    snprintf(summary, sizeof summary, "[Log] 已压缩 %llu 条同类刷屏日志(%.*s)\n",
             static_cast<unsigned long long>(dropped_), static_cast<int>(kLogFloodText.size()),
             kLogFloodText.data());
    out->append(summary);
    dropped_ = 0;
  }
  out->append(line);
}

}  // namespace kestov
