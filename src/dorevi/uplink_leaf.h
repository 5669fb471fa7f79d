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
  // A stereo pair's capture, `frames` interleaved left/right frames. The
  // left leaf lends the right one its noise statistics, voice detector,
  // speech level and gate; both cancellers' far-end activity steers them.
  static int ProcessCapturePair(UplinkLeaf& left, UplinkLeaf& right, const int16_t* in, int16_t* out,
                                size_t frames);

  NoiseSuppressor* noiseSuppressor() { return ns_.get(); }
  GainControl* gainControl() { return agc_.get(); }
  const EchoCanceller* echoCanceller() const { return aec_.get(); }
  const AuxNoiseStatistics* auxNoise() const { return aux_noise_.get(); }
  void setNoiseBypass(bool bypass) { ns_bypass_ = bypass; }
  // The voice detector's probability: 0 before its first decision, then 0.01..0.99.
  float voiceProbability() const { return vad_ ? vad_->probability() : 0.0f; }
  // The smoothed voice probability the noise suppressor and the noise
  // statistics are steered by.
  float speechLevel() const { return speech_level_; }
  // A child of a channel array: its noise statistics learn from silence.
  void setArrayChild(bool child) { array_child_ = child; }
  // Replaces the voice detector (a detector of the caller's own, or one
  // that fails on purpose in tests); null is refused.
  void replaceVoiceDetector(std::unique_ptr<VoiceActivityDetector> vad) {
    if (vad) vad_ = std::move(vad);
  }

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
  // One 10 ms chunk of a group: a leaf alone (count 1) or a stereo pair
  // (count 2, left first). in[c] and out[c] are channel c's mono chunks.
  static int CaptureChunk(UplinkLeaf* const* leaves, int count, const int16_t* const* in, int16_t* const* out);
  // The band path (32 and 48 kHz) copies the chunk when no stage would
  // change it.
  bool passesThrough() const;
  // Up to the echo canceller's references: pre-amplifier, split into 16
  // kHz bands (the chunk itself at 16 kHz), gain analysis, canceller.
  // `side_info`: the group's voice probability for the canceller;
  // `raw_reference`: a lone 16 kHz leaf without canceller hands its noise
  // suppressor the caller's chunk as the reference.
  int captureFront(const int16_t* in, float side_info, bool raw_reference);
  // The first leaf's noise statistics learn from this chunk.
  void learnNoise(bool far_active);
  void highPassLowestBand();
  // Noise suppression, gate (the group's), voice detector and speech level
  // (the group's first leaf only), gain control and merge.
  int captureBack(UplinkLeaf& first, bool lead, int16_t* out);
  std::pair<const float*, const float*> noiseViews();
  // The voice detector's probability (or the array's override) into the
  // smoothed speech level.
  void refUpdate();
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
  PreampState preamp_;
  HighPassState hpf_;
  // A stereo pair runs its left leaf's gate over both channels.
  GateState gate_;
  bool array_child_ = false;
  // 48 kHz without canceller, high-pass filter and gain control: the noise
  // suppressor takes the bands as the bank made them, not rounded to 16
  // bits, and (without gate) the merge takes its float output.
  bool float_bands_ = false;
  // The chunk after the pre-amplifier; the bands of the chunk in flight
  // (cur_) and their spare set; the float bands as split; 16-bit bands for
  // the high-pass filter and gate.
  std::vector<int16_t> work_;
  float* cur_[BandBank::kMaxBands] = {};
  float* spare_[BandBank::kMaxBands] = {};
  std::vector<float> kept_[BandBank::kMaxBands];
  int16_t band16_[BandBank::kMaxBands][kConditioningChunk] = {};
  // A pair's deinterleaved chunks (left leaf only).
  std::vector<int16_t> pair_in_[2], pair_out_[2];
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
  std::vector<float> full_, render_full_, render_low_, render_right_full_, render_right_low_,
      neural_out_;
  std::vector<int16_t> echo_in_, echo_out_;
  int16_t agc_band_[agc::kChunkSamples] = {};
};

}  // namespace orvan::dorevi
