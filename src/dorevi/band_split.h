// Splits full-band audio into the band the echo canceller runs on (the
// input decimated by an integer factor) and the rest above it, and merges
// them back. The upper part is the delayed input minus the interpolated
// lower band, so with an untouched lower band and unit gain the merge gives
// back the input, delayed by delay() samples.
#pragma once

#include <cstddef>
#include <vector>

#include "dorevi/three_band_bank.h"

namespace orvan::dorevi {

// Linear-phase low-pass decimator by an integer factor (1 passes through).
class Decimator {
 public:
  explicit Decimator(int factor);
  int factor() const { return factor_; }
  // n input samples (a multiple of factor) to n / factor outputs.
  void process(const float* in, int n, float* out);
  // Group delay in input samples.
  int delay() const;
  void reset();

 private:
  int factor_;
  std::vector<float> taps_;
  std::vector<float> history_;  // the last taps-1 inputs, then the new ones
};

// Zero-stuffing interpolator by an integer factor with the same filter.
class Interpolator {
 public:
  explicit Interpolator(int factor);
  void process(const float* in, int n, float* out);  // n in, n * factor out
  int delay() const;
  void reset();

 private:
  int factor_;
  std::vector<float> taps_;
  std::vector<float> history_;
};

// A delay line for whole chunks.
class DelayLine {
 public:
  explicit DelayLine(int delay) : buffer_(static_cast<size_t>(delay), 0.0f) {}
  void process(const float* in, int n, float* out);
  int delay() const { return static_cast<int>(buffer_.size()); }

 private:
  std::vector<float> buffer_;
};

// How the lower band is made. kThreeBandBank (factor 3 only: 48 kHz to
// 16 kHz) takes the lowest band of the three-band bank and merges with the
// bank's synthesis; the exact complement keeps the merge lossless, while
// the upper part carries the bank's pass-band ripple (about -34 dB of a
// low tone) besides bands 1 and 2.
enum class SplitKind { kLinearPhase, kThreeBandBank };

class BandSplitter {
 public:
  explicit BandSplitter(int factor, SplitKind kind = SplitKind::kLinearPhase);
  int factor() const { return factor_; }
  // Chunk of n full-band samples: `low` gets n/factor, `high` n (delayed).
  void analyze(const float* in, int n, float* low, float* high);
  // The lower band alone (the render side's reference).
  void analyzeLow(const float* in, int n, float* low);
  // Lower band (n/factor) and the upper part times `high_gain`, delayed by
  // `extra_delay` full-band samples set at construction through
  // setUpperDelay().
  void synthesize(const float* low, const float* high, float high_gain, int n, float* out);
  // How long the upper part waits for the lower band's processing.
  void setUpperDelay(int samples) { upper_delay_ = DelayLine(samples); }
  // Input to output delay of an untouched split and merge.
  int delay() const { return input_delay_.delay(); }

 private:
  int factor_;
  bool bank_split_;
  Decimator decimator_;
  Interpolator interpolator_;
  Interpolator reference_up_;
  DelayLine input_delay_;
  DelayLine upper_delay_{0};
  // Factor 3: the bank splits and merges; a second one merges the lowest
  // band alone for the upper part.
  ThreeBandBank bank_, reference_bank_;
  std::vector<float> scratch_bands_, scratch_silent_;
  std::vector<float> scratch_up_, scratch_delayed_;
  float last_gain_ = 1.0f;
};

}  // namespace orvan::dorevi
