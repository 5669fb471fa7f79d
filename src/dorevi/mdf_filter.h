// Multidelay block frequency-domain adaptive filter in the two-path form: a
// background filter adapts with a proportionate, leakage-controlled step; a
// foreground filter makes the output and takes the background's weights
// when the background proves better. Overlap-save, blocks of N samples,
// M partitions of one block each. One or two far references (a stereo far
// end): the echo is the sum of both references through their own weights.
#pragma once

#include <vector>

#include "dorevi/fft.h"
#include "dorevi/linear_echo_filter.h"

namespace orvan::dorevi {

class MdfFilter : public ILinearEchoFilter {
 public:
  // block N (even), partitions M >= 1, rate of the audio in Hz, far
  // references R (1 or 2). With `dummy_second` the filter has two
  // references but nobody supplies the second: it stays silent, so its
  // branch is inert.
  MdfFilter(int block, int partitions, int rate_hz, int references = 1, bool dummy_second = false);
  bool ok() const override { return fft_.ok(); }
  void reset() override;

  // One block: far (N samples, already aligned to the echo) and capture
  // (N samples) in; the capture with the linear echo estimate removed out.
  void process(const float* far, const float* capture, float* out) override;
  // The second reference's spectrum (bins N+1, of the pre-emphasised 2N
  // samples) for the next block; without one the next block uses the first
  // reference's. 12000 unless R is 2 and bins is N+1.
  int setSecondReference(const float* re, const float* im, int bins) override;
  int references() const { return refs_; }

  // Estimated ratio of residual echo power to echo estimate power.
  float leak() const override { return leak_; }
  // Smoothed echo return loss enhancement of the filter in dB.
  float erleDb() const override { return erle_db_; }
  bool adapted() const override { return adapted_; }
  int resets() const override { return resets_; }
  bool saturated() const override { return saturated_; }
  int peakPartition() const override { return peak_; }
  // filter_constraint 2: only the peak partition and one rotating partition
  // are constrained each block, whatever the length.
  void setPartialConstraint(bool partial) { partial_constraint_ = partial; }
  // The capture after the dc filter, n (1..N) samples: the frame of the
  // previous and these samples, unwindowed, smooths the power spectrum.
  void updateNearPower(const float* capture, int n) override;
  const float* nearPower() const override { return near_power_.data(); }
  // Partition constraints applied so far.
  long constraints() const { return constraints_; }

 private:
  void echo(const std::vector<Complex>& weights, float* y);
  void adapt();
  void constrain(int partition);
  void compareAndCopy();
  void updateSteps(bool background_reset, float sxx);

  // History slot j of reference r; weights of partition j of reference r.
  Complex* farAt(int r, int j) { return &far_[static_cast<size_t>((r * (m_ + 1) + j) * bins_)]; }
  static size_t WeightAt(int r, int j, int m, int bins) { return static_cast<size_t>((r * m + j) * bins); }

  int n_, m_, bins_, refs_;
  bool dummy_second_;
  std::vector<Complex> second_;  // spectrum given for the next block
  bool second_given_ = false;
  float rate_;
  RealFft fft_;
  // Far spectra per reference, M + 1 slots each; slot 0 the newest block.
  std::vector<Complex> far_;
  std::vector<Complex> wf_, wb_;
  std::vector<Complex> error_spectrum_;
  std::vector<float> far_time_;  // the last 2N pre-emphasised far samples
  std::vector<float> d_, yf_, yb_, ef_, eb_;
  std::vector<float> eh_, yh_, power_, mu_, prop_, window_;
  std::vector<float> echo_power_, error_power_;  // Yf and Rf of the last block
  std::vector<float> scratch_time_;
  std::vector<Complex> scratch_spec_;
  std::vector<float> near_frame_, near_power_;
  std::vector<Complex> near_spec_;
  float sdd_ = 0, sff_ = 0, see_ = 0, dbf_ = 0;
  float davg1_ = 0, davg2_ = 0, dvar1_ = 0, dvar2_ = 0;
  float pey_ = 1, pyy_ = 1, leak_ = 0, sum_adapt_ = 0;
  bool adapted_ = false, skip_adapt_ = false;
  int divergence_ = 0, blocks_ = 0, peak_ = 0, resets_ = 0;
  float near_state_ = 0, far_state_ = 0, out_state_ = 0;
  float erle_db_ = 0;
  bool saturated_ = false;
  bool partial_constraint_ = false;
  long constraints_ = 0;
};

}  // namespace orvan::dorevi
