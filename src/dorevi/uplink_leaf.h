// One capture channel of an uplink: band split, echo canceller, noise
// suppressor, gate and gain control on the capture path; band split and
// feeding of the canceller on the render path.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dorevi/ains_audio.h"
#include "dorevi/aux_noise_statistics.h"
#include "dorevi/band_split.h"
#include "dorevi/capture_conditioning.h"
#include "dorevi/echo_canceller.h"
#include "dorevi/gain_control.h"
#include "dorevi/noise_suppressor.h"
#include "dorevi/voice_activity_detector.h"
#include "orvan/dorevi/aec_uplink.h"

namespace orvan::dorevi {

class UplinkLeaf {
 public:
  // Builds the modules the configuration asks for; *result gets 0, 12050 or
  // an error (then the leaf is unusable).
  UplinkLeaf(const aec_uplink_config& config, int* result);

  // `frames` frames of render_channels interleaved samples.
  int processRender(int stream, const int16_t* samples, size_t frames);
  // `frames` mono samples from in to out.
  int processCapture(const int16_t* in, int16_t* out, size_t frames);

  NoiseSuppressor* noiseSuppressor() { return ns_.get(); }
  GainControl* gainControl() { return agc_.get(); }
  const EchoCanceller* echoCanceller() const { return aec_.get(); }
  const AuxNoiseStatistics* auxNoise() const { return aux_noise_.get(); }
  void setNoiseBypass(bool bypass) { ns_bypass_ = bypass; }
  // The voice detector's probability: 0 before its first decision, then 0.01..0.99.
  float voiceProbability() const { return vad_ ? vad_->probability() : 0.0f; }

  // Channel arrays steer their later children by the first one: its voice
  // probability (for the echo canceller's side information and for the
  // speech level) and its noise estimate stand in for the child's own.
  void overrideVoice(float side, float level);
  void overrideNoiseEstimate(const float* estimate);
  // The first child of an array keeps its statistics' input until every
  // child has run, so that they learn with the far-end activity of all.
  void deferNoiseStatistics(bool defer) { defer_noise_ = defer; }
  void feedDeferredNoise(bool far_active);
  // A stereo pair's right channel may learn its noise from the left
  // channel's references (null: its own).
  void borrowNoiseReference(const UplinkLeaf* from) { reference_from_ = from; }
  // -1..2 for the noise suppressor; false for other values or without one.
  // Switching the neural suppressor on or off rewinds it.
  bool setNoiseMode(int mode);
  // Installs the neural suppressor's model (null removes it); false when
  // the model is refused. It runs in modes 1 and 2, at 32 and 48 kHz over
  // every 16 kHz band.
  bool setNoiseModel(const void* blob, size_t bytes);
  bool hasNoiseModel() const { return neural_ns_ != nullptr; }
  // The second leaf of a stereo pair: its neural suppressor applies the
  // gains the leader's computed for the same chunk (null: none).
  void followNoiseOf(const UplinkLeaf* leader);

 private:
  int captureChunk(const int16_t* in, int16_t* out);
  // 32 and 48 kHz: the chunk is split into two or three 16 kHz bands that
  // every stage after the echo canceller carries, and merged at the end.
  int captureBands(const int16_t* in, int16_t* out);
  std::pair<const float*, const float*> noiseViews();
  // The echo canceller's side inputs before a chunk, and its capture
  // reference and noise statistics after it.
  void prepareEchoCanceller();
  int takeEchoReferences();
  // The gain control's analysis of the chunk (mode 2 scales it).
  int analyzeGain();

  aec_uplink_config config_;
  // chunk_: a 10 ms chunk at the sample rate; band_chunk_: one at 16 kHz,
  // the rate every stage but the bank and a full-band canceller runs at.
  int rate_, processing_, bands_, chunk_, band_chunk_;
  bool capture_started_ = false;
  bool ns_bypass_ = false;
  // Split into 16 kHz bands (sample rates 32 and 48 kHz).
  bool banded_;
  // Processing rates above 16 kHz: the canceller takes the full-band chunk
  // and its output is split again by a bank of its own, which also merges
  // the bands at the end.
  bool full_band_echo_;
  std::unique_ptr<BandBank> bank_, resplit_;
  std::vector<float> band_in_[BandBank::kMaxBands], band_out_[BandBank::kMaxBands], band_neural_[BandBank::kMaxBands];
  // The render bands (only the lowest is used) of each render channel.
  std::unique_ptr<BandBank> render_bank_, render_bank_right_;
  std::vector<float> render_bands_[BandBank::kMaxBands];
  // 10 ms render chunks split so far; the render banks start over once, at
  // the second chunk.
  uint32_t render_chunks_ = 0;
  std::unique_ptr<EchoCanceller> aec_;
  // The background noise under the echo canceller's linear output, for its
  // comfort noise (16 kHz processing only).
  std::unique_ptr<AuxNoiseStatistics> aux_noise_;
  // The smoothed voice probability of the talker.
  float speech_level_ = 0;
  std::unique_ptr<NoiseSuppressor> ns_;
  std::unique_ptr<GainControl> agc_;
  std::unique_ptr<HighPass> hpf_;
  std::unique_ptr<NoiseGate> gate_;
  std::unique_ptr<VoiceActivityDetector> vad_;
  std::vector<int16_t> vad_chunk_;
  std::unique_ptr<NeuralNoiseSuppressor> neural_ns_;
  const UplinkLeaf* leader_ = nullptr;
  bool voice_override_ = false;
  float override_side_ = 0, override_level_ = 0;
  bool noise_override_ = false;
  float override_noise_[AuxNoiseStatistics::kHandOverBins] = {};
  bool defer_noise_ = false, noise_pending_ = false;
  float pending_level_ = 0;
  std::vector<float> pending_noise_;
  const UplinkLeaf* reference_from_ = nullptr;
  // What the noise suppressor learnt from in the last chunk.
  std::vector<float> reference_;
  // This chunk's capture references of the echo canceller at 16 kHz.
  std::vector<float> reference_output_, reference_capture_;
  // Without a canceller: the chunk's lowest band before any filtering, the
  // noise suppressor's reference.
  std::vector<float> unfiltered_;
  std::vector<float> full_, low_, low_out_, render_full_, render_low_, render_right_full_, render_right_low_,
      neural_out_;
  std::vector<int16_t> echo_in_, echo_out_;
  int16_t agc_band_[agc::kChunkSamples] = {};
};

}  // namespace orvan::dorevi
