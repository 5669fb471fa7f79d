#include "streaming/audio_device_module/echo_reference_bus.h"

#include <algorithm>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"

namespace orvan::streaming {
namespace {

constexpr int kMinPlayedRateHz = 8000;
constexpr int kMaxPlayedRateHz = 192000;

}  // namespace

EchoReferenceBus& EchoReferenceBus::instance() {
  // Never destroyed: playout threads may push while the process exits.
  static EchoReferenceBus* const bus = new EchoReferenceBus();
  return *bus;
}

std::shared_ptr<EchoReferenceMixer> EchoReferenceBus::subscribe() {
  auto mixer = std::make_shared<EchoReferenceMixer>();
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(mixers_, [](const std::weak_ptr<EchoReferenceMixer>& m) { return m.expired(); });
  mixers_.push_back(mixer);
  return mixer;
}

void EchoReferenceBus::pushRender(const void* key, const EchoReferenceChunk& chunk) {
  const auto now = EchoReferenceMixer::Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : mixers_) {
    if (auto mixer = weak.lock()) mixer->push(key, chunk, now);
  }
}

void EchoReferenceBus::releaseSource(const void* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : mixers_) {
    if (auto mixer = weak.lock()) mixer->releaseSource(key);
  }
}

struct EchoReferenceFeeder::Resampler {
  webrtc::PushResampler<int16_t> resampler;
  std::vector<int16_t> stereo;
};

EchoReferenceFeeder::EchoReferenceFeeder(const void* key)
    : key_(key), resampler_(std::make_unique<Resampler>()) {}

EchoReferenceFeeder::~EchoReferenceFeeder() = default;

bool EchoReferenceFeeder::pushPlayed(const int16_t* samples, int frames, int channels,
                                     int sampleRate) {
  if (!samples || sampleRate % 100 != 0 || (channels != 1 && channels != 2) ||
      sampleRate < kMinPlayedRateHz || sampleRate > kMaxPlayedRateHz ||
      frames != sampleRate / 100) {
    return false;
  }
  std::vector<int16_t>& stereo = resampler_->stereo;
  stereo.resize(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    stereo[2 * i] = samples[i * channels];
    stereo[2 * i + 1] = samples[i * channels + channels - 1];
  }
  EchoReferenceChunk chunk{};
  if (sampleRate == kEchoReferenceRateHz) {
    std::copy(stereo.begin(), stereo.end(), chunk.begin());
  } else {
    if (resampler_->resampler.InitializeIfNeeded(sampleRate, kEchoReferenceRateHz,
                                                 kEchoReferenceChannels) != 0) {
      return false;
    }
    if (resampler_->resampler.Resample(stereo.data(), stereo.size(), chunk.data(), chunk.size()) <
        0) {
      return false;
    }
  }
  EchoReferenceBus::instance().pushRender(key_, chunk);
  return true;
}

void EchoReferenceFeeder::release() { EchoReferenceBus::instance().releaseSource(key_); }

}  // namespace orvan::streaming
