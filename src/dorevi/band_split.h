// Band splitting of full-band audio for the capture and render paths, and
// the linear-phase decimator and interpolator the delay finders use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dorevi/three_band_bank.h"
#include "dorevi/two_band_bank.h"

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

// Splits a full-band chunk into the band the echo canceller runs on and the
// upper part above it, and merges them back. Factor 2 (32 kHz to 16 kHz,
// 48 kHz to 24 kHz) uses the two-band all-pass bank on 16-bit samples: the
// upper part is the high band merged back alone by a second bank, so an
// untouched split and merge gives the input through the bank's all-pass
// (same magnitude, no pure delay). Factor 3 (48 kHz to 16 kHz) takes the
// lowest band of the three-band bank: the upper part is what that band,
// merged back alone, leaves of the delayed input, so an untouched split
// and merge gives the input delayed by 54 samples.
class BandSplitter {
 public:
  explicit BandSplitter(int factor);
  int factor() const { return factor_; }
  // Chunk of n full-band samples: `low` gets n/factor, `high` n.
  void analyze(const float* in, int n, float* low, float* high);
  // The lower band alone (the render side's reference).
  void analyzeLow(const float* in, int n, float* low);
  // Lower band (n/factor) and the upper part times `high_gain`, delayed by
  // the samples set through setUpperDelay().
  void synthesize(const float* low, const float* high, float high_gain, int n, float* out);
  // How long the upper part waits for the lower band's processing.
  void setUpperDelay(int samples) { upper_delay_ = DelayLine(samples); }
  // Input to output delay of an untouched split and merge (0 for the
  // two-band bank, whose all-pass has no single delay).
  int delay() const { return input_delay_.delay(); }

 private:
  int factor_;
  DelayLine input_delay_;
  DelayLine upper_delay_{0};
  // Factor 2: split, merge of the lower band, merge of the upper band alone.
  aec_qmf32 split_qmf_{}, merge_qmf_{}, upper_qmf_{};
  // Factor 3: the bank splits and merges; a second one merges the lowest
  // band alone for the upper part.
  ThreeBandBank bank_, reference_bank_;
  std::vector<float> scratch_bands_, scratch_silent_;
  std::vector<float> scratch_up_, scratch_delayed_;
  std::vector<int16_t> pcm_in_, pcm_low_, pcm_high_, pcm_zero_, pcm_out_;
  float last_gain_ = 1.0f;
};

// Splits a 32 kHz chunk into two 16 kHz bands (the two-band all-pass bank,
// on 16-bit samples) or a 48 kHz chunk into three (the three-band bank, in
// float), and merges the bands back. An untouched split and merge gives
// the input through the two-band bank's all-pass, or delayed by 54
// samples through the three-band bank.
class BandBank {
 public:
  static constexpr int kMaxBands = 3;
  // 2 or 3 bands.
  explicit BandBank(int bands);
  int bands() const { return bands_; }
  // n full-band samples (a multiple of the band count) into n / bands per band.
  void analyze(const float* in, int n, float* const* bands);
  // n / bands samples per band into n full-band samples.
  void synthesize(const float* const* bands, int n, float* out);
  // Back to silence (split and merge states).
  void reset();

 private:
  int bands_;
  aec_qmf32 qmf_{};
  ThreeBandBank bank_;
  std::vector<int16_t> pcm_in_, pcm_low_, pcm_high_, pcm_out_;
};

}  // namespace orvan::dorevi
