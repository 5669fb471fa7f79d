// When a capture frame tells the audio-processing module the render-to-
// capture delay: an instance of zembra_create only once a positive delay was
// set (so AEC3 estimates it alone until then), a full instance before every
// frame, zero included.
#pragma once

#include <optional>

namespace orvan::zembra {

inline std::optional<int> DelayToReport(bool full, int capture_delay_ms) {
  if (capture_delay_ms > 0 || full) return capture_delay_ms;
  return std::nullopt;
}

}  // namespace orvan::zembra
