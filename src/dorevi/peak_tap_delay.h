// Echo delay from the subband filter's own taps: the filter is long enough
// to hold the whole echo path, so the tap where its energy peaks is where
// the echo is. Each block votes for the peak tap with a weight that grows
// with how much echo the filter removes (no votes below 6 dB); once the
// votes of the last 1000 blocks gather around one tap, its delay is taken.
#pragma once

#include <cstddef>
#include <vector>

namespace orvan::dorevi {

class PeakTapDelayController {
 public:
  static constexpr int kMinTaps = 5;
  static constexpr int kMaxTaps = 128;
  static constexpr int kBlockMs = 4;

  // taps: the filter's length in 4 ms blocks. Outside 5..128 the controller
  // never finds a delay.
  explicit PeakTapDelayController(int taps);
  bool usable() const { return usable_; }

  // One block: the filter's peak tap and smoothed ERLE in dB. `base_ms` is
  // the delay the filter's far end already carries (read once, on the first
  // call). True when a new delay was taken.
  bool update(int peak_tap, float erle_db, int base_ms);

  bool found() const { return found_; }
  int delayMs() const { return delay_ms_; }
  // Blocks during which the residual suppressor should distrust the filter
  // after a change (500 ms).
  int holdBlocks() const { return hold_blocks_; }

 private:
  struct Vote {
    int tap = -1;
    int weight = 0;
  };

  bool usable_;
  int taps_;
  bool started_ = false;
  int base_ms_ = 0;
  std::vector<int> histogram_;
  std::vector<Vote> ring_;
  size_t head_ = 0;
  bool found_ = false;
  int delay_ms_ = 0;
  int hold_blocks_ = 0;
};

}  // namespace orvan::dorevi
