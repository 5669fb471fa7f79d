// The echo canceller of one capture channel at the processing rate. Render
// chunks are delayed (render_delay) and queued; each capture call drains the
// queues into the far-end buffer in 4 ms blocks, cuts the capture into 5 ms
// chunks, moves the far read pointer to the echo delay the delay finder
// reports, and runs each 4 ms block through dc filter, linear filter and
// residual suppression. The output trails the input by latency() samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dorevi/core_resampler.h"
#include "dorevi/far_end_buffer.h"
#include "dorevi/render_queues.h"
#include "dorevi/two_band_bank.h"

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
  // The same for a stereo far end (stereo_render): the right channel goes
  // through its own delay line to the second far end.
  void feedRenderStereo(const float* left, const float* right);
  // One chunk of capture in, one chunk out (latency() behind).
  // 0 or the code of the failing step.
  int processCapture(const float* capture, float* out);
  // The same with the bands above it (count 1 or 2, a chunk each at the
  // processing rate): each band waits in a line as long as the suppressor
  // holds the lower band, and leaves each block scaled by that block's
  // gain for the bands above (the classic suppressor's mean over the top
  // quarter of its band, or the neural stage's), in step with `out`.
  int processCaptureBands(const float* capture, const float* const* upper, int count, float* out,
                          float* const* upper_out);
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
  void setVoiceProbability(float p) { suppressor_->setVoiceProbability(p); }

  // The capture reference: the linear filter output and the filtered capture
  // at 16 kHz, taken by the caller. Enabling starts it with 32 zeros (16 kHz
  // processing) or 160. Codes of the library.
  int enableCaptureReference();
  // A new configuration for a running canceller: new rates or channel
  // counts build a new one (the old one stays when that fails); otherwise
  // the linear filter, the suppressor, the delay finder and the neural stage
  // are rebuilt in place as far as their fields changed. Codes of the
  // library (12050: the neural stage asked for cannot run).
  static int ApplyConfig(std::unique_ptr<EchoCanceller>* canceller, const aec_uplink_config& config);
  // How often the core, the linear filter and the suppressor were built anew.
  int coreBuilds() const { return core_builds_; }
  // Read by tests: the residual suppressor in use.
  const ResidualEchoSuppressor& suppressor() const { return *suppressor_; }
  int filterBuilds() const { return filter_builds_; }
  int suppressorBuilds() const { return suppressor_builds_; }
  int takeCaptureReference(float* output, float* capture, int count);
  bool farLevelOver45() const { return far_level_ > 45.0f; }
  // Interleaved 16-bit capture at the sample rate (capture_channels,
  // frames a multiple of sample rate / 100): each 5 ms chunk is averaged
  // down to the processing rate, processed, and each output sample held
  // for its frames in every channel. At 48000/24000 (one capture channel,
  // else 12004) the two-band bank halves each 10 ms chunk instead: the
  // lower half is processed, the upper one carried as a band above it, and
  // the bank merges them. Codes of the library.
  int processFrames(const int16_t* in, int16_t* out, int frames);
  // Interleaved 16-bit render at the sample rate for stream 0..3: averaged
  // down per channel 0 (and channel 1 into the second far end with
  // stereo_render), delayed and queued; at 48000/24000 the lower half of
  // each channel's two-band split (frames a multiple of 480).
  int feedRenderFrames(int stream, const int16_t* samples, int frames);
  // Render audio straight into a queue: streams 1 and 2 (extra references)
  // and 3 (read by nothing), count samples at the processing rate.
  int feedRenderStream(int stream, const float* samples, int count);

 private:
  int reconfigure(const aec_uplink_config& config);
  int drainRender();
  void makeDelayFinder();
  // One 5 ms chunk: alignment of the far read pointer, blocks, output.
  int processChunk(const float* capture, float* out, const float* const* upper = nullptr,
                   float* const* upper_out = nullptr, int upper_count = 0);
  // One block of an upper band through its line: n samples in, n out.
  void delayUpperBlock(int band, const float* in, float* out);
  int processBlock(const float* capture, float* out);
  void moveReadPointers(int64_t delta, bool with_marker);
  // The 48000/24000 pair: capture halved by the two-band bank.
  int processSplitFrames(const int16_t* in, int16_t* out, int frames);
  int feedRenderSplitFrames(int stream, const int16_t* samples, int frames);
  // A new echo delay; the far read pointer is aligned margin_ms earlier.
  void acceptDelay(int delay_ms, int margin_ms);
  // The start-up rules: whether a delay is confirmed (taking the finder's
  // hold counter when it confirms or moves), the window's count, and the
  // neural stage's onset gate.
  bool delayConfirmed();
  void updateStartupWindow();
  bool neuralOnsetMute(bool confirmed);

  aec_uplink_config config_;
  int rate_, chunk_, chunk5_, block_, samples_per_ms_;
  int latency_ = 0;
  std::unique_ptr<ILinearEchoFilter> filter_;
  std::unique_ptr<DelayEstimator> delay_estimator_;
  // delay_method 2: the delay from the subband filter's peak tap (the
  // filter then runs on the unaligned far end).
  SubbandNlmsFilter* subband_ = nullptr;
  std::unique_ptr<PeakTapDelayController> peak_delay_;
  int delay_hold_ = 0;
  std::shared_ptr<const std::vector<char>> weights_;
  std::unique_ptr<ResidualEchoSuppressor> suppressor_;
  std::unique_ptr<NeuralEchoStage> neural_;
  int neural_status_ = 0;
  std::vector<float> neural_out_;
  // Render queues and delay lines, far-end buffer.
  aec_apm_state apm_;
  std::unique_ptr<aec_far_buffer> far_;
  float far_emphasis_ = 0, far_emphasis_state_ = 0;
  // Conversions to 16 kHz (processing rates above it): delay finder far and
  // near, capture reference output and capture.
  struct ResamplerDeleter {
    void operator()(aec_resampler* r) const { aec_resampler_destroy(r); }
  };
  using Resampler = std::unique_ptr<aec_resampler, ResamplerDeleter>;
  Resampler delay_far_rs_, delay_near_rs_, ref_out_rs_, ref_capture_rs_;
  // Block input, output FIFO and the last output chunk (start-up padding).
  std::vector<float> block_in_;
  int block_fill_ = 0;
  std::vector<float> out_fifo_, last_chunk_, linear_fifo_, linear_chunk_;
  std::vector<float> render_scratch_;
  // The bands above: block input, the line that keeps them in step with
  // the suppressor, output FIFO and last output chunk.
  static constexpr int kMaxUpperBands = 2;
  std::vector<float> upper_block_[kMaxUpperBands], upper_line_[kMaxUpperBands], upper_fifo_[kMaxUpperBands],
      upper_last_[kMaxUpperBands];
  // The 48000/24000 pair: the capture's bank, one render bank per stream
  // (0..2) and channel, and their halves.
  bool split_pair_ = false;
  aec_qmf32 capture_bank_;
  aec_qmf32 render_bank_[3][2];
  std::vector<int16_t> split_low_, split_high_;
  std::vector<float> split_in_[2], split_out_[2];
  // Dc filter of the capture.
  float dc_s1_ = 0, dc_s2_ = 0;
  // Capture reference at 16 kHz.
  bool reference_enabled_ = false;
  std::vector<float> reference_out_, reference_capture_;
  int reference_fill_ = 0;
  int64_t blocks_ = 0;
  bool first_chunk_ = true;
  bool delay_known_ = false;
  bool noncausal_ = false;
  int delay_ms_ = 0, align_delay_ms_ = 0;
  bool converged_ = false;
  int filter_resets_seen_ = 0;
  // Start-up window: the block count (-1 until the first mute) and flag;
  // the hold counter after a delay is confirmed or moved.
  int64_t startup_blocks_ = -1;
  bool startup_window_ = false;
  int startup_hold_ = 0;
  bool estimator_confirmed_ = false;
  int estimator_changes_ = 0;
  float upper_gain_ = 1.0f;
  bool far_active_ = false;
  // Far level: smoothed energy, level and slow level.
  float far_energy_ = 0, far_level_ = 0, far_level_slow_ = 0;
  int block_time_us_ = 0;
  int padding_ = 0;
  int core_builds_ = 0, filter_builds_ = 0, suppressor_builds_ = 0;
};

// The reconfiguration entry of the render-queue record's owner: 12002 for a
// null argument, else EchoCanceller::ApplyConfig.
int aec_apm_apply_config(std::unique_ptr<EchoCanceller>* canceller, const aec_uplink_config* config);

}  // namespace orvan::dorevi
