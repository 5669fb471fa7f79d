// The echo canceller of one capture channel at the processing rate: the far
// end goes into a history, the delay estimator aligns it with the echo, the
// linear filter removes what it can in blocks of 4 ms and the residual echo
// suppressor the rest. Capture is taken and given in 10 ms chunks; the
// output trails the input by latency() samples.
#pragma once

#include <memory>
#include <vector>

#include "dorevi/delay_estimator.h"
#include "dorevi/linear_echo_filter.h"
#include "dorevi/neural_echo_stage.h"
#include "dorevi/peak_tap_delay.h"
#include "dorevi/residual_echo_suppressor.h"
#include "dorevi/subband_filter.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {

// The (sample rate, processing rate) pairs the library accepts.
bool RatePairAccepted(int rate_hz, int processing_rate_hz);

class EchoCanceller {
 public:
  // Checks the configuration's fields the canceller reads; an error code of
  // the library or 0.
  static int Validate(const aec_uplink_config& config);
  // config already validated; rate is the processing rate. With nlp_mode 1
  // or 2 and residual-echo weights, the neural stage runs after the classic
  // suppressor (the processing rate is then 16000).
  EchoCanceller(const aec_uplink_config& config, int rate_hz,
                std::shared_ptr<const std::vector<char>> weights = nullptr);
  bool ok() const;
  // 0, or 12050 when nlp_mode asks for the neural stage and it cannot run.
  int neuralStatus() const { return neural_status_; }

  // One chunk (rate / 100 samples) of the far end as played.
  void feedRender(const float* far);
  // One chunk of capture in, one chunk out (latency() behind).
  void processCapture(const float* capture, float* out);
  int latency() const { return latency_; }
  float upperGain() const { return upper_gain_; }
  bool farActive() const { return far_active_; }
  // The linear filter's output for the samples of the last output chunk,
  // before residual suppression: what the noise suppressor learns from.
  const float* linearChunk() const { return linear_chunk_.data(); }
  void stats(aec_echo_stats* out) const;
  // The capture's background noise (129 values of the noise statistics'
  // hand-over), which the residual suppressor refills suppressed bins
  // with, and the talker's voice probability (0..1) that gates its learning.
  void setCaptureNoiseEstimate(const float* spectrum);
  void setVoiceProbability(float p) { suppressor_.setVoiceProbability(p); }

 private:
  void processBlock(const float* capture, float* out);
  // The far sample played at capture time `time` (0 when unknown).
  float farSample(long time) const;

  aec_uplink_config config_;
  int rate_, chunk_, block_, prefill_;
  int latency_ = 0;
  std::unique_ptr<ILinearEchoFilter> filter_;
  std::unique_ptr<DelayEstimator> delay_estimator_;
  // delay_method 2: the delay from the subband filter's peak tap (the
  // filter then runs on the unaligned far end).
  SubbandNlmsFilter* subband_ = nullptr;
  std::unique_ptr<PeakTapDelayController> peak_delay_;
  int delay_hold_ = 0;
  std::vector<float> aligned_far_;
  ResidualEchoSuppressor suppressor_;
  std::unique_ptr<NeuralEchoStage> neural_;
  int neural_status_ = 0;
  std::vector<float> neural_out_;
  std::vector<float> far_ring_;
  long far_written_ = 0;      // far samples written so far
  long far_origin_ = 0;       // capture time of the first far sample
  long capture_blocks_ = 0;   // blocks processed so far
  std::vector<float> capture_fifo_, output_fifo_, linear_fifo_, linear_chunk_;
  std::vector<float> far_block_, linear_out_, block_out_;
  std::vector<float> delay_far_, delay_capture_;
  int align_ = 0;             // far samples between the far end and the echo's start
  int delay_changes_seen_ = 0;
  bool delay_known_ = false;
  bool far_seen_ = false;
  // The filter has converged since its last reset.
  bool converged_ = false;
  int filter_resets_seen_ = 0;
  long startup_blocks_ = 0;
  float dc_in_ = 0, dc_out_ = 0;
  float upper_gain_ = 1.0f;
  bool far_active_ = false;
  int block_time_us_ = 0;
  int delay_ms_ = 0;
};

}  // namespace orvan::dorevi
