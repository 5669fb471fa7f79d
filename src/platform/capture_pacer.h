// When a screen capturer may take its next frame.
#pragma once

#include <chrono>

namespace orvan::internal {

// The frame-rate cap of a capturer that captures on change: a change is taken
// as soon as the cap allows, whatever its phase against any clock, and on
// average at most `fps` frames a second go out.
//
// The cap keeps a slot time. A frame may be taken once its slot has come;
// each frame moves the slot one interval on from the later of the slot it
// used and one interval before it was taken. So a frame that came late
// leaves the next one room to follow sooner, and frames never bunch beyond
// two within one interval. The slot starts open: the first picture of a
// capture holds nothing back, so content that already moves is taken as it
// changes, not an interval behind the moment the capture began.
//
// Threads: one thread (the capturer's); the times are the caller's.
class CapturePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `fps` below 1 counts as 1.
  explicit CapturePacer(int fps);

  Clock::duration interval() const { return interval_; }
  // Whether a frame may be taken at `now`.
  bool mayCapture(Clock::time_point now) const { return now >= slot_; }
  // The earliest time the next frame may be taken.
  Clock::time_point nextAllowed() const { return slot_; }
  // A frame was taken at `now`.
  void captured(Clock::time_point now);

 private:
  const Clock::duration interval_;
  Clock::time_point slot_;
};

}  // namespace orvan::internal
