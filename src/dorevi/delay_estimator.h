// Finds the echo path delay: far end and capture are decimated to 4 kHz and
// cross-correlated with phase-transform weighting over a smoothed cross
// spectrum; a lag is accepted once two updates in a row agree on it with a
// clear peak.
#pragma once

#include <optional>
#include <vector>

#include "dorevi/band_split.h"
#include "dorevi/fft.h"

namespace orvan::dorevi {

class DelayEstimator {
 public:
  // rate_hz a multiple of 4000; max_delay_ms the longest delay searched.
  DelayEstimator(int rate_hz, int max_delay_ms);
  // Equal lengths, a multiple of rate/4000: the far end as written and the
  // capture of the same period.
  void process(const float* far, const float* capture, int n);
  // The accepted delay in samples of rate_hz, if any.
  std::optional<int> delay() const { return accepted_; }
  // Number of times a (new) delay was accepted.
  int changes() const { return changes_; }

 private:
  void update();

  int factor_;
  int max_lag_;     // at 4 kHz
  int window_;      // capture samples per correlation, at 4 kHz
  int hop_;
  Decimator far_decimator_, capture_decimator_;
  std::vector<float> far_, capture_;  // decimated histories
  int pending_ = 0;
  RealFft fft_;
  std::vector<Complex> cross_, far_spec_, capture_spec_;
  std::vector<float> frame_, correlation_;
  std::vector<float> scratch_far_, scratch_capture_;
  int candidate_ = -1, agreements_ = 0;
  std::optional<int> accepted_;
  int changes_ = 0;
};

}  // namespace orvan::dorevi
