#include "platform/linux/stream_position_clock.h"

#include <algorithm>

namespace orvan::internal {

void StreamPositionClock::add(int64_t position, int64_t timeNs) {
  readings_.push_back({position, timeNs});
  const auto fresh = std::find_if(readings_.begin(), readings_.end(),
                                  [&](const Reading& r) { return r.timeNs >= timeNs - kWindowNs; });
  readings_.erase(readings_.begin(), fresh);
  // Compared where the newest reading is: the rates of the device and of
  // the steady clock differ by a few hundred ppm at most, well below a
  // millisecond across the window.
  best_ = readings_.back();
  for (const Reading& r : readings_) {
    if (r.timeNs + (position - r.position) * 1'000'000'000 / rate_ <
        best_.timeNs + (position - best_.position) * 1'000'000'000 / rate_) {
      best_ = r;
    }
  }
}

void StreamPositionClock::reset() { readings_.clear(); }

int64_t StreamPositionClock::timeOf(int64_t position) const {
  return best_.timeNs + (position - best_.position) * 1'000'000'000 / rate_;
}

}  // namespace orvan::internal
