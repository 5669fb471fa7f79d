// The neural residual-echo stage of the echo canceller: per 4 ms block of
// 64 samples at 16 kHz it takes the linear filter's output, the microphone
// and the aligned far end; every fourth block it analyses the last 768
// samples of each, asks the residual-echo network for a 513-bin mask,
// masks the previous frame of the filter output and resynthesises. Its
// output trails the input by 960 samples, as the classic suppressor's with
// a 1024-sample window. When the network is missing, fails or overruns its
// time budget the stage declines and the classic output stands.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dorevi/fft.h"
#include "dorevi/ynet_engine.h"

namespace orvan::dorevi {

inline constexpr int kNeuralBlock = 64;
inline constexpr int kNeuralLatency = 960;

// What the stage reads of the classic suppressor for the current block.
struct NeuralStageHooks {
  const float* classic_gains = nullptr;  // 513 gains, or null
  bool startup_mute = false;             // far end active, no delay known yet
};

class NeuralEchoStage {
 public:
  // sample_rate_hz is the uplink's external rate (it sets the speech band of
  // mode 2); budget_us 0 means no time budget.
  NeuralEchoStage(int mode, int sample_rate_hz, float reset_factor, int budget_us);
  ~NeuralEchoStage();

  // 0 when the engine accepts the weights (exact size, marker present);
  // 12050 otherwise (the stage stays inactive).
  int load(std::unique_ptr<IResidualNetwork> engine, std::shared_ptr<const std::vector<char>> weights);
  bool loaded() const { return loaded_; }

  // One block of 64 samples in 16-bit units. 0 with 64 samples in `out`;
  // 1 when the stage declines (nothing written): not loaded, or the last
  // analysis declined (its stale buffer is never handed out).
  int processBlock(const float* error, const float* mic, const float* far, const NeuralStageHooks& hooks,
                   float* out);
  // Gain for the bands above 8 kHz from the latest analysis.
  float highbandGain() const { return highband_gain_; }
  // 1 when the stage is unavailable or declined its last analysis.
  bool inactive() const { return inactive_; }
  // Rewinds `frames` (0..6) history frames of the network and scales its
  // recurrent state by the reset factor; -1 when not loaded or the factor
  // is out of range.
  int reset(int frames);
  // The mask of the last analysis.
  const std::array<float, 513>& mask() const { return mask_; }
  uint64_t runs() const { return run_counter_; }

  // The clock the budget reads, in microseconds (tests replace it).
  using Clock = double (*)();
  void setClockForTesting(Clock clock) { clock_ = clock; }

 private:
  bool request(const float* f_error, const float* f_mic, const float* f_far);
  void post(const NeuralStageHooks& hooks);
  void capMask(const float* gains, int bins);

  int mode_, sample_rate_;
  float reset_factor_;
  int budget_us_;
  Clock clock_;
  std::unique_ptr<IResidualNetwork> engine_;
  std::shared_ptr<const std::vector<char>> weights_;
  bool loaded_ = false;
  bool inactive_ = true;
  bool declined_ = false;
  RealFft fft_;
  std::array<float, 513> mask_{};
  std::array<double, 60> run_times_{};
  int run_count_ = 0, run_index_ = 0;
  double resume_at_us_ = 0;
  uint64_t run_counter_ = 0;
  std::array<std::vector<float>, 3> history_;
  std::array<float, 3> preemphasis_{};
  std::vector<Complex> stored_, error_spec_, mic_spec_, far_spec_, masked_;
  std::array<std::vector<float>, 3> features_;
  std::vector<float> frame_, ola_, out_buf_, window_, synthesis_, resynth_;
  float deemphasis_ = 0;
  int block_counter_ = 0;
  int hangover_ = 0;
  float highband_gain_ = 0;
};

}  // namespace orvan::dorevi
