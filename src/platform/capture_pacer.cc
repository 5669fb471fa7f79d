#include "platform/capture_pacer.h"

#include <algorithm>

namespace orvan::internal {

CapturePacer::CapturePacer(int fps)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000LL / std::max(fps, 1)))),
      // Open since the clock's start: the first frame and the change after it
      // both go at once.
      slot_() {}

void CapturePacer::captured(Clock::time_point now) {
  // The slot counts from the one this frame used, not from when it went out:
  // content changing at the frame rate is taken as it comes however late the
  // previous frame was taken, instead of drifting behind. A frame more than an
  // interval late starts the count afresh, so idle time buys at most one
  // frame of room.
  slot_ = std::max(slot_, now - interval_) + interval_;
}

}  // namespace orvan::internal
