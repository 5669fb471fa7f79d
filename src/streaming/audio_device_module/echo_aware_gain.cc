#include "streaming/audio_device_module/echo_aware_gain.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "streaming/audio_device_module/echo_reference_chunk.h"

namespace orvan::streaming {
namespace {

constexpr double kFullScalePower = 32768.0 * 32768.0;

}  // namespace

double MeanSquare(const int16_t* samples, size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum / static_cast<double>(count);
}

EchoAwareGain::EchoAwareGain(const webrtc::AudioProcessing::Config& config) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(config);
  gain_ = builder.Create();
}

void EchoAwareGain::initialize() {
  if (gain_) gain_->Initialize();
  hold_ = 0;
}

int EchoAwareGain::process(int16_t* samples, int channels, double farEndPower,
                           double microphonePower, double cancelledPower) {
  if (!gain_) return webrtc::AudioProcessing::kNullPointerError;
  const bool farEndActive =
      farEndPower > kFullScalePower * std::pow(10.0, kFarEndActiveDbfs / 10.0);
  const bool residue =
      farEndActive && cancelledPower * std::pow(10.0, kResidueDb / 10.0) < microphonePower;
  if (residue) hold_ = kHoldChunks;
  if (hold_ > 0) {
    // Neither gained nor shown to the gain, so it does not adapt to it.
    --hold_;
    ++residueChunks_;
    return webrtc::AudioProcessing::kNoError;
  }
  const webrtc::StreamConfig stream(kEchoReferenceRateHz, static_cast<size_t>(channels));
  std::array<int16_t, kEchoReferenceFrames * 2> out{};
  const int result = gain_->ProcessStream(samples, stream, stream, out.data());
  if (result == webrtc::AudioProcessing::kNoError) {
    std::copy_n(out.begin(), kEchoReferenceFrames * channels, samples);
  }
  return result;
}

}  // namespace orvan::streaming
