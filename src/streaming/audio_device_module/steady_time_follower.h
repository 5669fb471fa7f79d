// Keeps a stream of audio chunks on a continuous timeline while the times
// measured for them carry noise, and follows those times when they move for
// good (a device that ran dry and played silence, dropped audio, a drifting
// clock).
#pragma once

#include <array>
#include <cstdint>

namespace orvan::streaming {

// Not thread-safe: one per timeline, used by its owner's thread or lock.
class SteadyTimeFollower {
 public:
  // A step: kStepChunks measured times in a row all off the timeline by
  // kStepNs or more, the same way, and within kStepSpreadNs of each other
  // (a sound server's interpolated clock creeps off by several ms per
  // 100 ms between its timing updates, then snaps back: not a step). Noise
  // scatters around the timeline; a device that played a gap of silence (or
  // dropped audio) puts every later chunk off by the gap, all alike. The
  // timeline then moves by their median at once, however small the gap: a
  // gap kept as an error would move the reference against the echo until
  // the average below caught up, seconds later.
  static constexpr int64_t kStepNs = 5'000'000;
  static constexpr int kStepChunks = 10;
  static constexpr int64_t kStepSpreadNs = 3'000'000;
  // The average difference that moves the timeline by that average (noise
  // that leans one way, slow drift).
  static constexpr int64_t kDriftNs = 40'000'000;
  // Weight of one chunk in the average: 1/kAverageChunks.
  static constexpr int64_t kAverageChunks = 500;

  // The timeline puts the next chunk at `predictedNs`; it was measured at
  // `measuredNs`. Returns how far to move the timeline before this chunk
  // (0 nearly always).
  int64_t correction(int64_t predictedNs, int64_t measuredNs);
  // How many chunks before the last one passed to correction() belong to
  // its move: they were measured off by the same step and are misplaced on
  // the old timeline (0 for a drift move or no move).
  int movedChunksBefore() const { return movedBefore_; }
  void reset();

 private:
  int64_t average_ = 0;
  std::array<int64_t, kStepChunks> recent_{};  // the last errors, ring
  int recentCount_ = 0;                        // valid entries, up to kStepChunks
  int recentAt_ = 0;                           // where the next one goes
  int movedBefore_ = 0;
};

}  // namespace orvan::streaming
