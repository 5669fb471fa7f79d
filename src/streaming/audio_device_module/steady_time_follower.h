// Keeps a stream of audio chunks on a continuous timeline while the times
// measured for them carry noise, and follows those times when they move for
// good (a device that ran dry, dropped audio, a drifting clock).
#pragma once

#include <cstdint>

namespace orvan::streaming {

// Not thread-safe: one per timeline, used by its owner's thread or lock.
class SteadyTimeFollower {
 public:
  // Measured times this far from the timeline are a move when it persists
  // for kJumpAfter chunks; nearer ones are averaged.
  static constexpr int64_t kJumpNs = 80'000'000;
  static constexpr int kJumpAfter = 10;
  // The average difference that moves the timeline by that average.
  static constexpr int64_t kDriftNs = 40'000'000;
  // Weight of one chunk in the average: 1/kAverageChunks.
  static constexpr int64_t kAverageChunks = 500;

  // The timeline puts the next chunk at `predictedNs`; it was measured at
  // `measuredNs`. Returns how far to move the timeline before this chunk
  // (0 nearly always).
  int64_t correction(int64_t predictedNs, int64_t measuredNs);
  void reset();

 private:
  int64_t average_ = 0;
  int jumps_ = 0;
};

}  // namespace orvan::streaming
