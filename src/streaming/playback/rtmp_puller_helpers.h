// Small helpers the media puller's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace orvan::internal {

inline int64_t PullerNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string PullerErrText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

}  // namespace orvan::internal
