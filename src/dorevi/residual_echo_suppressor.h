// Removes the echo the linear filter leaves (the classic suppressor): per
// frequency bin, a gain from the coherence of the capture with the filter's
// output (high when the talker speaks) and with the far end (high when the
// capture is echo), bent by an overdrive that follows the lowest feedback
// gains seen, shaped by the level curves of `level`, tied to 21 bands, and
// refilled with comfort noise at the talker's noise floor. Frames of
// `window` samples every `hop` samples, weighted overlap-add synthesis.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dorevi/fft.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {

// How the suppressor frames its signals:
// - kBlock: one window of W samples every block (the hop is the block), the
//   far spectrum handed in (the far-end buffer's, where the echo peaks);
// - kStft: any hop H, samples gathered until H are there, the far end handed
//   in as time samples, the output through a FIFO (zeros until it holds a
//   block);
// - kSubband (the subband filter): W-point transforms of the zero-padded
//   block, the far spectrum handed in, the output overlap-added.
enum class SuppressorFrontEnd { kBlock, kStft, kSubband };

struct SuppressorShape {
  int window = 0;
  int hop = 0;
  SuppressorFrontEnd front_end = SuppressorFrontEnd::kBlock;
};

// The suppressor's window and hop for a configuration at processing rate
// `rate` with blocks of `block` samples: nlp_window (or 128, 256, 512 by
// rate), 512 at least for scenarios above 1; nlp_hop (or half the window,
// the block at 16 kHz); 1024 and 64 with the subband filter or the neural
// modes. The front end: subband with the subband filter, else the STFT for
// nlp_mode 2 or a hop other than the block, else the block front end.
SuppressorShape aec_nlp_default_window(const aec_uplink_config& config, int rate, int block);

struct SuppressorFrame {
  const float* capture;  // block samples of the capture the filter saw
  const float* error;    // block samples of the filter output
  // kStft: block samples of the far end (at 16 kHz the block two behind the
  // far read position, which the suppressor delays by the peak partition
  // less one; elsewhere already taken where the echo peaks).
  const float* far;
  float leak;            // the filter's residual-to-echo ratio (unused here)
  bool filter_trusted;   // the filter has converged on the current delay
  bool startup_window;   // inside the start-up window, where the start-up mute may act
  // The linear filter's peak partition (the STFT front end's far delay at
  // 16 kHz).
  int peak_partition = 0;
  // kBlock and kSubband: the far spectrum, window / 2 + 1 bins.
  const float* far_re = nullptr;
  const float* far_im = nullptr;
  // The far end's slow level (5 log10 of its smoothed energy per sample).
  float far_level_slow = 0;
  // Whether the delay finder has confirmed a delay, and its hold counter
  // (blocks; null: none), which the start-up rule counts down.
  bool delay_confirmed = false;
  int* hold_counter = nullptr;
  // The linear filter's smoothed capture power spectrum (null: none). It
  // caps the comfort-noise floor: the noise put back is never louder than
  // the microphone's own.
  const float* near_power = nullptr;
};

class ResidualEchoSuppressor {
 public:
  static constexpr int kNoiseBands = 65;
  static constexpr int kMaxBins = 513;
  static constexpr int kBands = 21;

  // level: -1..4 (0 leaves the coherence gains, 1 and 2 raise them to a
  // power per bin, 3 and 4 add the feedback blend; see the curves); window a
  // power of two 2..1024, hop 1..window, at rate_hz, blocks of `block`
  // samples (0: the hop) framed by `front_end`.
  ResidualEchoSuppressor(int window, int hop, int level, int rate_hz = 16000, int block = 0,
                         SuppressorFrontEnd front_end = SuppressorFrontEnd::kBlock);
  bool ok() const { return ok_; }
  // One block in, one block out, latency() samples behind the input. 0, or
  // 12001 when the STFT FIFO would overflow.
  int process(const SuppressorFrame& frame, float* out);
  int latency() const { return latency_; }
  int window() const { return window_; }
  int hop() const { return hop_; }
  SuppressorFrontEnd frontEnd() const { return front_end_; }
  // The mean final gain of the top quarter of the band, for the bands above it.
  float upperGain() const { return upper_gain_; }
  // The final gains of the last frame, one per bin (window / 2 + 1), and the
  // gains after level shaping (before the band rule).
  const std::vector<float>& gains() const { return gain_; }
  const std::vector<float>& shapedGains() const { return shaped_; }
  // True while the far end carries signal.
  bool farActive() const { return far_active_; }
  // The level curve in use (0..4).
  int level() const { return level_; }
  // The capture's background noise: 65 powers, one per 125 Hz band up to
  // 8 kHz. While the talker is unlikely (below 0.005) they teach the floor
  // of the comfort noise.
  void setNoiseEstimate(const float* band_powers);
  void setVoiceProbability(float p) { voice_probability_ = p; }
  // Scenario 3 at level 0 keeps the strongest far-end bins and softens the
  // 2-5.5 kHz band.
  void setScenario(int scenario) { scenario_ = scenario; }
  // nlp_startup_hold (ms, taken when 1..499): a countdown of 4 ms blocks
  // that keeps the start-up mute of levels 2 and 3 on while it runs.
  void setStartupHold(int ms) { countdown_ = ms > 0 && ms < 500 ? ms / 4 : 0; }
  // The neural mode 1 leaves the start-up mute to the neural stage.
  void setStartupMuteEnabled(bool enabled) { startup_rule_ = enabled; }
  // The last frame zeroed every gain by the start-up mute.
  bool startupMuted() const { return startup_muted_; }
  // Read by tests: the tracking state.
  bool nearState() const { return near_state_; }
  // 1 - the mean capture-far coherence over the preferred band (low while
  // the far spectrum matches the echo in the capture).
  float xdAverage() const { return xd_avg_; }
  float overdriveScaling() const { return overdrive_scaling_; }
  const std::vector<float>& noiseFloor() const { return floor_; }

  // The window of analysis and synthesis.
  static float Window(int i, int w);
  // Levels 1 and 2: g raised to c on a 0.01 grid (0 below 0.005).
  static float GridPower(float g, float c);

 private:
  // The analysis and gains of one frame whose d_, e_ and x_ are set, and
  // its synthesis into hop samples.
  void core(const SuppressorFrame& frame, float* out);
  void coherence(const float* near_power);
  void startupMute(const SuppressorFrame& frame);
  void overdrive();
  void shape();
  void bandRule();
  void synthesize(float* out);

  bool ok_ = false;
  int window_, hop_, block_, bins_, level_, rate_;
  SuppressorFrontEnd front_end_;
  int latency_ = 0;
  float xd_avg_ = 1.0f;
  int scenario_ = 0;
  RealFft fft_;
  std::vector<float> win_, wola_;
  std::vector<float> d_line_, e_line_, x_line_, frame_, time_, overlap_;
  std::vector<Complex> d_, e_, x_;
  std::vector<float> sd_, se_, sx_, cohde_, cohxd_;
  std::vector<Complex> sde_, sxd_;
  std::vector<float> gain_, shaped_, floor_, noise_input_;
  bool divergent_ = false, near_state_ = false;
  float fb_min_ = 1, fb_local_min_ = 1, xd_avg_min_ = 1, fb_ = 1;
  bool new_min_ = false;
  int min_counter_ = 0;
  float overdrive_ = 2, overdrive_scaling_ = 2;
  float voice_probability_ = 1.0f;
  int voice_run_ = 0, speech_hold_ = 0;
  int countdown_ = 0;
  bool startup_rule_ = true, startup_muted_ = false;
  bool far_active_ = false;
  float upper_gain_ = 1.0f;
  std::array<int, kBands + 1> edges_{};
  std::array<uint16_t, 1024> phases_{};
  // STFT: the samples gathered towards the next hop, and the output FIFO.
  std::vector<float> d_hop_, e_hop_, x_hop_, fifo_;
  int gathered_ = 0;
  // STFT at 16 kHz: the far end of the last 32 blocks (up to 192 samples).
  static constexpr int kFarLine = 32;
  std::vector<float> far_line_;
  int far_line_at_ = 0;
  uint32_t seed_ = 1;  // comfort noise generator, one per suppressor
};

}  // namespace orvan::dorevi
