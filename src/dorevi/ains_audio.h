// The neural noise suppressor on audio: 10 ms chunks of 160 samples at
// 16 kHz are framed into 768-sample windows every 256 samples, the network
// gives a gain per bin of a 1024-point spectrum, the gains are smoothed and
// applied to the noisy spectrum of two frames earlier, and the frames are
// overlap-added. Output trails input by 1248 samples. In mode 2 noise
// statistics cap the mask. Created only when a
// caller installs a model; runs while the noise-suppression mode is 1 or 2.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "dorevi/ains_engine.h"
#include "dorevi/ains_statistics.h"
#include "dorevi/fft.h"

namespace orvan::dorevi {

inline constexpr int kNeuralNoiseChunk = 160;
inline constexpr int kNeuralNoiseLatency = 1248;

class NeuralNoiseSuppressor {
 public:
  // Null when the model is refused (size, marker).
  static std::unique_ptr<NeuralNoiseSuppressor> Create(const void* model, size_t bytes);
  // The second channel of a stereo pair: no network of its own; it applies
  // the gains of the first channel's suppressor (follow()).
  static std::unique_ptr<NeuralNoiseSuppressor> CreateFollower();

  // One chunk of the signal to clean; 0 with 160 samples in `out`, -1 when
  // the network failed on a frame of this chunk (the caller keeps its own
  // output). `mode` is the noise-suppression mode, 1 or 2; in mode 2 noise
  // statistics of the references (the echo canceller's linear output and
  // microphone; null: the noisy signal) cap the network's mask.
  int process(const float* noisy, float* out, int mode, const float* reference1 = nullptr,
              const float* reference2 = nullptr);
  // One chunk of a follower's channel with the leader's gains; the leader
  // has processed the same chunk of its own channel just before. 0 or -1
  // as process().
  int follow(const NeuralNoiseSuppressor& leader, const float* noisy, float* out);
  // Back to the created state, keeping the model.
  void clear();
  // Gain for the bands above 8 kHz, from the gains of the top quarter.
  float upperGain() const { return upper_gain_; }
  // The smoothed per-bin gains of the last frame (513).
  const std::vector<float>& gains() const { return gains_; }

 private:
  explicit NeuralNoiseSuppressor(std::unique_ptr<AinsEngine> engine);
  bool frame(int mode);
  // Masks the spectrum of two frames earlier and overlap-adds it.
  void resynthesize(const std::vector<float>& gains);
  // The next chunk of the output queue, or -1 when it holds less.
  int deliver(float* out);
  // Shifts the collected hop into `analysis` and transforms the windowed frame.
  void spectrum(std::vector<float>& analysis, const std::vector<float>& collected, std::vector<Complex>& out);

  std::unique_ptr<AinsEngine> engine_;
  RealFft fft_;
  std::vector<float> window_, weight_;
  std::vector<float> analysis_, collector_, padded_, resynth_, ola_, features_, network_out_;
  std::array<std::vector<Complex>, 3> ring_;
  std::vector<float> smoothed_, gains_;
  float smoothed_top_ = 1.0f;
  std::deque<float> queue_;
  long frames_ = 0;
  std::array<std::vector<float>, 2> ref_analysis_, ref_collector_;
  std::unique_ptr<NeuralNoiseStatistics> statistics_;
  std::vector<float> masks_, caps_, noisy_mag_, ref_mag_;
  std::vector<Complex> ref_spec_, delayed_;
  float upper_gain_ = 1.0f;
};

}  // namespace orvan::dorevi
