// The talker's voice probability, one 10 ms chunk at a time: every 30 ms a
// GMM detector at 8 kHz and a pitch-based detector (pitch gain and lag,
// first spectral peak) judge the three 10 ms sub-frames; the reported
// probability is the largest of their three combined decisions (0 until the
// first one, then 0.01..0.99). Chunks at rates other than 16 kHz are
// converted to 16 kHz first. No allocation per chunk at 16 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct WebRtcVadInst;

namespace webrtc {
class PitchBasedVad;
class PushSincResampler;
class VadAudioProc;
}  // namespace webrtc

namespace orvan::dorevi {

// Windowed-sinc rate converter to 16 kHz for 10 ms chunks: 33 phases of 32
// taps, linear interpolation between neighbouring phases. Its first chunk
// after construction is computed partly from a zeroed block.
class ChunkResampler {
 public:
  static constexpr int kOut = 160;
  static constexpr int kTaps = 32;
  static constexpr int kPhases = 32;

  explicit ChunkResampler(int rate_hz);
  int rate() const { return rate_; }
  // rate/100 samples in, 160 out.
  void process(const int16_t* in, float* out);

 private:
  // Up to m outputs from the current input block; returns how many.
  void produce(int m, float* out);
  void refill();

  int rate_, block_;
  double step_, position_ = 0;
  bool primed_ = false, zero_first_ = true;
  int available_;
  std::vector<float> table_;  // (kPhases + 1) x kTaps
  std::vector<float> buffer_;  // kTaps history, then the newest block
  const int16_t* current_ = nullptr;
};

class VoiceActivityDetector {
 public:
  static constexpr int kChunk = 160;

  // Null when a part cannot be made.
  static std::unique_ptr<VoiceActivityDetector> Create();
  virtual ~VoiceActivityDetector();

  // One chunk of rate_hz/100 samples (160 at 16 kHz); false for a wrong
  // length or a failure of the GMM detector (the probability keeps its
  // value).
  virtual bool processChunk(const int16_t* samples, size_t length, int rate_hz);
  // The last reported probability: 0 before the first decision (the third
  // chunk), else 0.01..0.99.
  float probability() const { return probability_; }

 protected:
  // An empty detector for subclasses that decide on their own.
  VoiceActivityDetector();

 private:
  bool gmmDecision(double* q);

  float probability_ = 0;
  WebRtcVadInst* gmm_ = nullptr;
  std::unique_ptr<webrtc::PushSincResampler> to_8k_;
  std::array<int16_t, 3 * kChunk> gmm_buffer_{};
  size_t gmm_fill_ = 0;
  std::unique_ptr<webrtc::VadAudioProc> features_;
  std::unique_ptr<webrtc::PitchBasedVad> pitch_;
  std::unique_ptr<ChunkResampler> converter_;
  std::array<int16_t, kChunk> work_{};
  std::array<float, kChunk> converted_{};
};

}  // namespace orvan::dorevi
