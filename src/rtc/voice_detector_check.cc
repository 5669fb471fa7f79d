#include "rtc/voice_detector_check.h"

#include <cstdint>
#include <vector>

#include "modules/audio_processing/agc2/agc2_common.h"
#include "modules/audio_processing/agc2/cpu_features.h"
#include "modules/audio_processing/include/audio_frame_view.h"

namespace orvan::internal {
namespace {

constexpr int kProbeRateHz = 48000;
constexpr int kFramesPerSecond = 100;
constexpr int kFrames = 50;                // 0.5 s: past the detector's warm-up
constexpr float kNoiseAmplitude = 1000.f;  // about -35 dBFS, far from silence
constexpr int kVadResetPeriodMs = 1500;    // the controller's default

}  // namespace

bool RejectsWhiteNoise(webrtc::VoiceActivityDetectorWrapper& detector, int sample_rate_hz) {
  std::vector<float> frame(static_cast<size_t>(sample_rate_hz / kFramesPerSecond));
  uint32_t state = 1;
  for (int f = 0; f < kFrames; ++f) {
    for (float& x : frame) {
      state = state * 1664525u + 1013904223u;
      x = kNoiseAmplitude * (static_cast<float>(state >> 8) / 8388608.f - 1.f);
    }
    const float* channels[] = {frame.data()};
    const float probability = detector.Analyze(
        webrtc::AudioFrameView<const float>(channels, 1, static_cast<int>(frame.size())));
    if (probability < webrtc::kVadConfidenceThreshold) return true;
  }
  return false;
}

bool GainControlDetectsVoice() {
  static const bool detects = [] {
    webrtc::VoiceActivityDetectorWrapper detector(kVadResetPeriodMs,
                                                  webrtc::GetAvailableCpuFeatures(), kProbeRateHz);
    return RejectsWhiteNoise(detector, kProbeRateHz);
  }();
  return detects;
}

}  // namespace orvan::internal
