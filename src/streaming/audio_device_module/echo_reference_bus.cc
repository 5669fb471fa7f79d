#include "streaming/audio_device_module/echo_reference_bus.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"

namespace orvan::streaming {
namespace {

constexpr int kMinPlayedRateHz = 8000;
constexpr int kMaxPlayedRateHz = 192000;
// Device audio this far from where the partial block ends starts a new block
// (playback stopped and started again). Far above the noise of measured
// play times: frames dropped here would go missing from the timeline.
constexpr int64_t kPartialBlockGapNs = 250'000'000;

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

void EchoReferenceBus::pushRender(const void* key, const EchoReferenceChunk& chunk,
                                  int64_t playTimeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& weak : mixers_) {
    if (auto mixer = weak.lock()) mixer->push(key, chunk, playTimeNs);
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
  // The partial 10 ms block of pushDeviceAudio, in the device's format.
  std::vector<int16_t> block;
  size_t blockFill = 0;  // frames
  size_t blockChannels = 0;
  int blockRate = 0;
  int64_t blockPlayTimeNs = 0;  // when its first frame is heard
};

EchoReferenceFeeder::EchoReferenceFeeder(const void* key)
    : key_(key), resampler_(std::make_unique<Resampler>()) {}

EchoReferenceFeeder::~EchoReferenceFeeder() = default;

bool EchoReferenceFeeder::pushPlayed(const int16_t* samples, int frames, int channels,
                                     int sampleRate, int64_t playTimeNs) {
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
  EchoReferenceBus::instance().pushRender(key_, chunk, playTimeNs);
  return true;
}

void EchoReferenceFeeder::pushDeviceAudio(const int16_t* samples, size_t frames, size_t channels,
                                          int sampleRate, int64_t playTimeNs) {
  if (!samples || channels == 0 || sampleRate <= 0 || sampleRate % 100 != 0) return;
  Resampler& r = *resampler_;
  const size_t blockFrames = static_cast<size_t>(sampleRate / 100);
  if (r.blockChannels != channels || r.blockRate != sampleRate) {
    r.block.assign(blockFrames * channels, 0);
    r.blockFill = 0;
    r.blockChannels = channels;
    r.blockRate = sampleRate;
  }
  // A partial block left from before a pause would carry the wrong time.
  if (r.blockFill > 0) {
    const int64_t expected =
        r.blockPlayTimeNs + static_cast<int64_t>(r.blockFill) * 1'000'000'000 / sampleRate;
    if (std::llabs(playTimeNs - expected) > kPartialBlockGapNs) r.blockFill = 0;
  }
  size_t done = 0;
  while (done < frames) {
    if (r.blockFill == 0) {
      r.blockPlayTimeNs =
          playTimeNs + static_cast<int64_t>(done) * 1'000'000'000 / sampleRate;
    }
    const size_t n = std::min(frames - done, blockFrames - r.blockFill);
    std::copy(samples + done * channels, samples + (done + n) * channels,
              r.block.begin() + static_cast<std::ptrdiff_t>(r.blockFill * channels));
    r.blockFill += n;
    done += n;
    if (r.blockFill == blockFrames) {
      pushPlayed(r.block.data(), static_cast<int>(blockFrames), static_cast<int>(channels),
                 sampleRate, r.blockPlayTimeNs);
      r.blockFill = 0;
    }
  }
}

void EchoReferenceFeeder::release() {
  EchoReferenceBus::instance().releaseSource(key_);
}

}  // namespace orvan::streaming
