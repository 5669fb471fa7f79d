#include "streaming/audio_sources/smooth_audio_mixer.h"

#include <algorithm>

namespace orvan::internal {
namespace {

float Approach(float current, float target, float step) {
  if (current < target) return std::min(current + step, target);
  if (current > target) return std::max(current - step, target);
  return current;
}

}  // namespace

void SmoothAudioMixer::reset() {
  micGain_ = 0.0f;
  loopGain_ = 0.0f;
  masterGain_ = 1.0f;
}

void SmoothAudioMixer::process(const int16_t* mic, const int16_t* loop, int16_t* out, int frames,
                               int channels, int sampleRate, float micTarget, float loopTarget,
                               float masterTarget) {
  if (frames <= 0 || out == nullptr) return;
  const float step = 1.0f / std::max(static_cast<float>(sampleRate * kRampSeconds), 1.0f);
  micTarget = std::clamp(micTarget, 0.0f, 1.0f);
  loopTarget = std::clamp(loopTarget, 0.0f, 1.0f);
  masterTarget = std::clamp(masterTarget, 0.0f, 1.0f);
  for (int f = 0; f < frames; ++f) {
    micGain_ = Approach(micGain_, micTarget, step);
    loopGain_ = Approach(loopGain_, loopTarget, step);
    masterGain_ = Approach(masterGain_, masterTarget, step);
    const float scale = masterGain_ / std::max(micGain_ + loopGain_, 1.0f);
    for (int c = 0; c < channels; ++c) {
      const size_t i = static_cast<size_t>(f) * channels + c;
      const float m = mic != nullptr ? static_cast<float>(mic[i]) : 0.0f;
      const float l = loop != nullptr ? static_cast<float>(loop[i]) : 0.0f;
      const float v = scale * (m * micGain_ + l * loopGain_);
      out[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
}

}  // namespace orvan::internal
