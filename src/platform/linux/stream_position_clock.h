// When a frame of a sound server stream meets its device (is heard, or was
// captured), on the steady clock, from the positions the server reports
// against its device's clock.
#pragma once

#include <cstdint>
#include <vector>

namespace orvan::internal {

// A stream's frames meet the device one after another at the stream's rate
// while it runs without a gap, so one reading (frame `position` meets the
// device at `timeNs`) places every frame near it. Each reading is taken by
// the server and stamped a little after it was current: it errs late, never
// early, by as long as the server was held up in between (tens of ms on a
// busy machine). The earliest placement among the readings of the last
// kWindowNs is kept: one promptly stamped reading in the window is enough,
// and a late one moves nothing. A gap (the player ran dry) moves every later
// frame: the owner resets when the server reports one; a move nobody reports
// (a monitor's frames lose a few ms when its sink rewinds) is followed once
// the readings before it have left the window.
//
// Not thread-safe: one owner thread (a stream's loop thread).
class StreamPositionClock {
 public:
  static constexpr int64_t kWindowNs = 250'000'000;

  explicit StreamPositionClock(int32_t sampleRate) : rate_(sampleRate) {}

  // Frame `position` meets the device at `timeNs` (steady clock), as read by
  // the server. Positions never go back while the stream runs.
  void add(int64_t position, int64_t timeNs);
  // Forgets every reading: the stream stopped, or its frames moved against
  // the device (a gap, a flush).
  void reset();
  bool known() const { return !readings_.empty(); }
  // When frame `position` meets the device; known() must hold.
  int64_t timeOf(int64_t position) const;

 private:
  struct Reading {
    int64_t position;
    int64_t timeNs;
  };

  const int64_t rate_;
  std::vector<Reading> readings_;  // oldest first, within kWindowNs of the newest
  Reading best_{};                 // the earliest placement among them
};

}  // namespace orvan::internal
