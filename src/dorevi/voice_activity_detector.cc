#include "dorevi/voice_activity_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/resampler/push_sinc_resampler.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "modules/audio_processing/vad/common.h"
#include "modules/audio_processing/vad/pitch_based_vad.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"

namespace orvan::dorevi {
namespace {

constexpr int kRate = 16000;
constexpr int kGmmMode = 3;
constexpr int kGmmRate = 8000;
constexpr size_t kGmmKeepLimit = 320;  // more buffered than this: a stale frame
constexpr double kNoVoice = 0.01, kVoice = 0.5;
constexpr double kCutoff = 0.9;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

ChunkResampler::ChunkResampler(int rate_hz)
    : rate_(rate_hz),
      block_(rate_hz / 100),
      step_(static_cast<double>(rate_hz) / kRate),
      available_(rate_hz / 100 - 16),
      table_(static_cast<size_t>((kPhases + 1) * kTaps)),
      buffer_(static_cast<size_t>(rate_hz / 100 + kTaps), 0.0f) {
  const double c = step_ > 1 ? kCutoff / step_ : kCutoff;
  for (int j = 0; j <= kPhases; ++j) {
    const double frac = static_cast<double>(j) / kPhases;
    for (int t = 0; t < kTaps; ++t) {
      const double x = t - 16 - frac;
      const double w = (t - frac) / kTaps;
      const double blackman = 0.42 - 0.5 * std::cos(2 * kPi * w) + 0.08 * std::cos(4 * kPi * w);
      const double sinc = x == 0 ? c : std::sin(c * kPi * x) / (kPi * x);
      table_[static_cast<size_t>(j * kTaps + t)] = static_cast<float>(sinc * blackman);
    }
  }
}

void ChunkResampler::refill() {
  std::memmove(buffer_.data(), buffer_.data() + block_, sizeof(float) * kTaps);
  float* dst = buffer_.data() + kTaps;
  for (int i = 0; i < block_; ++i) dst[i] = zero_first_ || !current_ ? 0.0f : static_cast<float>(current_[i]);
  available_ = block_;
}

void ChunkResampler::produce(int m, float* out) {
  if (!primed_) {
    std::fill(buffer_.begin() + kTaps, buffer_.end(), 0.0f);
    zero_first_ = false;
    primed_ = true;
  }
  int produced = 0;
  while (produced < m) {
    if (position_ >= available_) {
      position_ -= available_;
      refill();
      continue;
    }
    const int b = static_cast<int>(position_);
    const double phase = (position_ - b) * kPhases;
    const int j = std::min(static_cast<int>(phase), kPhases - 1);
    const float f = static_cast<float>(phase - j);
    const float* x = buffer_.data() + b;
    const float* h0 = table_.data() + j * kTaps;
    const float* h1 = h0 + kTaps;
    float s0 = 0, s1 = 0;
    for (int t = 0; t < kTaps; ++t) {
      s0 += h0[t] * x[t];
      s1 += h1[t] * x[t];
    }
    out[produced++] = (1 - f) * s0 + f * s1;
    position_ += step_;
  }
}

void ChunkResampler::process(const int16_t* in, float* out) {
  current_ = in;
  if (!primed_) {
    // The first request is shorter; the full one below writes over it.
    produce(std::min(kOut, static_cast<int>((block_ - 16) / step_)), out);
  }
  produce(kOut, out);
}

std::unique_ptr<VoiceActivityDetector> VoiceActivityDetector::Create() {
  std::unique_ptr<VoiceActivityDetector> vad(new VoiceActivityDetector());
  vad->gmm_ = WebRtcVad_Create();
  if (!vad->gmm_ || WebRtcVad_Init(vad->gmm_) != 0 || WebRtcVad_set_mode(vad->gmm_, kGmmMode) != 0) return nullptr;
  vad->to_8k_ = std::make_unique<webrtc::PushSincResampler>(kChunk, kChunk / 2);
  vad->features_ = std::make_unique<webrtc::VadAudioProc>();
  vad->pitch_ = std::make_unique<webrtc::PitchBasedVad>();
  return vad;
}

VoiceActivityDetector::VoiceActivityDetector() = default;

VoiceActivityDetector::~VoiceActivityDetector() {
  if (gmm_) WebRtcVad_Free(gmm_);
}

bool VoiceActivityDetector::gmmDecision(double* q) {
  if (gmm_fill_ == 0 || gmm_fill_ > gmm_buffer_.size() || gmm_fill_ % kChunk != 0) return false;
  // 16 -> 8 kHz in 10 ms steps, continuous across frames.
  int16_t low[3 * kChunk / 2];
  const size_t chunks = gmm_fill_ / kChunk;
  for (size_t c = 0; c < chunks; ++c) {
    to_8k_->Resample(gmm_buffer_.data() + c * kChunk, kChunk, low + c * kChunk / 2, kChunk / 2);
  }
  const int r = WebRtcVad_Process(gmm_, kGmmRate, low, chunks * kChunk / 2);
  gmm_fill_ = 0;
  if (r < 0) return false;
  *q = r > 0 ? kVoice : kNoVoice;
  return true;
}

bool VoiceActivityDetector::processChunk(const int16_t* samples, size_t length, int rate_hz) {
  if (!samples || rate_hz <= 0) return false;
  const int16_t* chunk = samples;
  if (rate_hz == kRate) {
    if (length != kChunk) return false;
  } else {
    if (rate_hz % 100 != 0 || length != static_cast<size_t>(rate_hz / 100) || rate_hz / 100 <= 16) return false;
    if (!converter_ || converter_->rate() != rate_hz) converter_ = std::make_unique<ChunkResampler>(rate_hz);
    converter_->process(samples, converted_.data());
    for (int i = 0; i < kChunk; ++i) {
      const float v = std::clamp(converted_[static_cast<size_t>(i)], -32768.0f, 32767.0f);
      work_[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(v));
    }
    chunk = work_.data();
  }
  if (gmm_fill_ > kGmmKeepLimit) gmm_fill_ = 0;
  std::copy(chunk, chunk + kChunk, gmm_buffer_.begin() + static_cast<std::ptrdiff_t>(gmm_fill_));
  gmm_fill_ += kChunk;

  AudioFeatures features{};
  if (features_->ExtractFeatures(chunk, kChunk, &features) < 0) return false;
  if (features.num_frames == 0) return true;  // the 30 ms frame is not complete yet
  double p[kMaxNumFrames];
  const size_t frames = std::min(features.num_frames, kMaxNumFrames);
  if (features.silence) {
    std::fill(p, p + frames, kNoVoice);
  } else {
    double q = 0;
    if (!gmmDecision(&q)) return false;
    std::fill(p, p + frames, q);
    if (pitch_->VoicingProbability(features, p) < 0) return false;
  }
  probability_ = static_cast<float>(*std::max_element(p, p + frames));
  return true;
}

}  // namespace orvan::dorevi
