// Subband NLMS echo filter for long tails (up to 1024 ms): every block the
// far end's last 2N samples and the near block (behind N zeros) are
// transformed to N+1 subbands; in every subband two complex FIR filters of
// L taps (one per block) adapt with a proportionate NLMS rule, steps 0.5
// and 1.0. The block output is whichever of the capture, the first filter's
// error and the second's has the least energy.
#pragma once

#include <vector>

#include "dorevi/fft.h"
#include "dorevi/linear_echo_filter.h"

namespace orvan::dorevi {

class SubbandNlmsFilter : public ILinearEchoFilter {
 public:
  // block N (even, at most 192), taps L >= 1.
  SubbandNlmsFilter(int block, int taps);
  bool ok() const override { return ok_; }
  void reset() override;
  void process(const float* far, const float* capture, float* out) override;
  float leak() const override { return leak_; }
  float erleDb() const override { return erle_db_; }
  bool adapted() const override { return adapted_; }
  int resets() const override { return resets_; }
  bool saturated() const override { return saturated_; }

  // The tap index with the most energy summed over the subbands of the
  // slower filter: where the echo path peaks, in blocks.
  int peakTap() const;

 private:
  void analyzeFar(const float* far);
  // One subband's update; returns nothing, writes the taps' powers when
  // `tap_power` is not null.
  void nlms(const Complex* x, const float* x_power, Complex* w, float* tap_power, Complex e, float mu);

  int n_, l_, bins_;
  bool ok_;
  RealFft fft_;
  std::vector<float> far_history_, folded_, padded_, time_;
  std::vector<Complex> far_spec_, near_spec_, err_a_, err_b_;
  // Per subband k, L entries from k * L: tap history (newest first), its
  // powers, weights of both filters, tap powers of the slower one.
  std::vector<Complex> taps_, wa_, wb_;
  std::vector<float> tap_power_, wa_power_;
  std::vector<Complex> x_;
  std::vector<float> x_power_, magnitude_, gain_;
  std::vector<float> ea_, eb_;
  float ee_avg_ = 0, yy_avg_ = 0, pey_ = 0, pyy_ = 1e-6f;
  float leak_ = 0, erle_db_ = 0;
  bool adapted_ = false, saturated_ = false;
  long far_blocks_ = 0;
  int resets_ = 0;
};

}  // namespace orvan::dorevi
