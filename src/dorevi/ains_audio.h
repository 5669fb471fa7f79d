// The neural noise suppressor on audio: 10 ms chunks of 160 samples at
// 16 kHz are framed into 768-sample windows every 256 samples, the network
// gives a gain per bin of a 1024-point spectrum, the gains are smoothed and
// applied to the noisy spectrum of two frames earlier, and the frames are
// overlap-added. Output trails input by 1248 samples. In mode 2 noise
// statistics cap the mask. Created only when a caller installs a model;
// runs while the noise-suppression mode is 1 or 2.
//
// At 32 and 48 kHz the part above the 16 kHz band (what the band split
// leaves of the full-band signal) is framed the same way at the full rate,
// on the same frame clock, so bin 512 + k of its spectrum is bin k of the
// 8-16 kHz band: that band gets a gain per bin falling with frequency from
// the low band's top-quarter gain h, the 16-24 kHz band h itself.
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

// One signal framed for masking: windows of 768 x scale samples every
// 256 x scale, spectra of 1024 x scale points (scale 1 at 16 kHz, 2 at
// 32 kHz, 3 at 48 kHz: the same frames in time, bins of 15.625 Hz), the
// spectrum of two frames earlier masked, overlap-added and queued.
class MaskedFraming {
 public:
  explicit MaskedFraming(int scale);
  int scale() const { return scale_; }
  int bins() const { return fft_.bins(); }
  // Back to silence with the initial delay queued.
  void clear();
  // One sample in; true when a hop is complete (then analyze() or skip()).
  bool push(float x) {
    collector_.push_back(x);
    return static_cast<int>(collector_.size()) == hop_;
  }
  // Moves the hop into the window and transforms it into this frame's
  // ring slot.
  const std::vector<Complex>& analyze();
  // Moves the hop into the window only.
  void skip();
  // The spectrum of two frames earlier, which the next resynthesize() masks.
  const std::vector<Complex>& delayed() const { return ring_[static_cast<size_t>((frames_ + 1) % 3)]; }
  // Masks the spectrum of two frames earlier with `gains` (bins() values),
  // overlap-adds it and queues a hop of output.
  void resynthesize(const float* gains);
  // n samples of the queue, or -1 when it holds fewer.
  int deliver(float* out, int n);

 private:
  void shiftIn();

  int scale_, frame_, hop_;
  RealFft fft_;
  std::vector<float> window_, analysis_, collector_, padded_, resynth_, ola_;
  std::array<std::vector<Complex>, 3> ring_;
  std::vector<Complex> masked_;
  std::deque<float> queue_;
  long frames_ = 0;
};

class NeuralNoiseSuppressor {
 public:
  // Null when the model is refused (size, marker).
  static std::unique_ptr<NeuralNoiseSuppressor> Create(const void* model, size_t bytes);
  // The second channel of a stereo pair: no network of its own; it applies
  // the gains of the first channel's suppressor (follow()).
  static std::unique_ptr<NeuralNoiseSuppressor> CreateFollower();

  // Also mask the part above 8 kHz of a 32 kHz (factor 2) or 48 kHz
  // (factor 3) signal, given at the full rate; other factors: none. Clears.
  void setUpperFactor(int factor);
  int upperFactor() const { return upper_ ? upper_->scale() : 1; }
  // Or clean the bands above a 16 kHz lowest band, split out on their own
  // (1 at 32 kHz, 2 at 48 kHz; 0: none), each framed at 16 kHz like the
  // lowest band: the 8-16 kHz band (spectrally inverted by the split, so
  // turned round on the way in and out) with a gain per bin falling with
  // frequency from h, the 16-24 kHz band with h. Clears.
  void setUpperBands(int count);
  int upperBands() const { return static_cast<int>(bands_.size()); }
  // One chunk as process() with the upper bands (160 samples each).
  int processBands(const float* noisy, float* out, int mode, const float* reference1, const float* reference2,
                   const float* const* upper, float* const* upper_out);
  // One chunk as follow() with the upper bands.
  int followBands(const NeuralNoiseSuppressor& leader, const float* noisy, float* out, const float* const* upper,
                  float* const* upper_out);

  // One chunk of the signal to clean; 0 with 160 samples in `out`, -1 when
  // the network failed on a frame of this chunk (the caller keeps its own
  // output). `mode` is the noise-suppression mode, 1 or 2; in mode 2 noise
  // statistics of the references (the echo canceller's linear output and
  // microphone; null: the noisy signal) cap the network's mask. With an
  // upper factor f, `upper` (160 f samples) is masked into `upper_out`,
  // in step with `out`.
  int process(const float* noisy, float* out, int mode, const float* reference1 = nullptr,
              const float* reference2 = nullptr, const float* upper = nullptr, float* upper_out = nullptr);
  // One chunk of a follower's channel with the leader's gains; the leader
  // has processed the same chunk of its own channel just before. 0 or -1
  // as process(); both need the same upper factor.
  int follow(const NeuralNoiseSuppressor& leader, const float* noisy, float* out, const float* upper = nullptr,
             float* upper_out = nullptr);
  // Back to the created state, keeping the model.
  void clear();
  // h: the gain of the 16-24 kHz band, from the gains of the top quarter.
  float upperGain() const { return upper_gain_; }
  // The smoothed per-bin gains of the last frame (513).
  const std::vector<float>& gains() const { return gains_; }
  // The gains of the last frame over the upper framing's bins (512 f + 1):
  // the low band's below 8 kHz, then the 8-16 kHz band's, then h.
  const std::vector<float>& upperGains() const { return upper_gains_; }

 private:
  explicit NeuralNoiseSuppressor(std::unique_ptr<AinsEngine> engine);
  bool frame(int mode);
  void upperGainsFromH();
  // Frames of the upper bands after a frame of the lowest band.
  void maskBands(const std::vector<float>& band_one, float h);
  // The upper bands of a chunk in, and out after the lowest band's run.
  void pushBands(const float* const* upper, int i);
  int deliverBands(float* const* upper_out);
  // Feeds one chunk: `on_sample` for each sample, `on_frame` for each
  // completed hop. -1 when a frame failed or the queues hold too little.
  template <typename OnSample, typename OnFrame>
  int run(const float* noisy, float* out, const float* upper, float* upper_out, OnSample&& on_sample,
          OnFrame&& on_frame);

  std::unique_ptr<AinsEngine> engine_;
  MaskedFraming main_;
  std::unique_ptr<MaskedFraming> upper_;
  std::vector<std::unique_ptr<MaskedFraming>> bands_;
  // The 8-16 kHz band's gains (513) and h as a gain per bin.
  std::vector<float> band_one_gains_, band_two_gains_;
  std::array<std::unique_ptr<MaskedFraming>, 2> refs_;
  std::vector<float> weight_, features_, network_out_;
  std::vector<float> smoothed_, gains_, upper_gains_;
  float smoothed_top_ = 1.0f;
  std::unique_ptr<NeuralNoiseStatistics> statistics_;
  std::vector<float> masks_, caps_, noisy_mag_, ref_mag_;
  float upper_gain_ = 1.0f;
};

}  // namespace orvan::dorevi
