#include "whip/application_audio_source.h"

#include <algorithm>

#include "api/audio/audio_frame.h"
#include "rtc_base/logging.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "ApplicationAudioSource";
constexpr int kBlocksPerSecond = 100;  // libwebrtc encodes 10 ms at a time
constexpr int kBitsPerSample = 16;

}  // namespace

cricket::AudioOptions UnprocessedAudioOptions() {
  cricket::AudioOptions options;
  options.echo_cancellation = false;
  options.noise_suppression = false;
  options.auto_gain_control = false;
  options.highpass_filter = false;
  return options;
}

ApplicationAudioSource::ApplicationAudioSource() : options_(UnprocessedAudioOptions()) {}

void ApplicationAudioSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink != nullptr && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void ApplicationAudioSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

int64_t ApplicationAudioSource::deliveredBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

bool ApplicationAudioSource::deliver(const int16_t* samples, int frames, int channels, int sampleRate) {
  if (samples == nullptr || frames < 1 || channels < 1 || sampleRate < kBlocksPerSecond ||
      sampleRate % kBlocksPerSecond != 0) {
    return false;
  }
  const int blockFrames = sampleRate / kBlocksPerSecond;
  const size_t blockSamples = static_cast<size_t>(blockFrames) * static_cast<size_t>(channels);
  if (blockSamples > webrtc::AudioFrame::kMaxDataSizeSamples) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (sampleRate != rate_ || channels != channels_) {
    if (rate_ != 0) {
      RTC_LOG(LS_INFO) << kTag << ": format now " << sampleRate << " Hz, " << channels << " channel(s)";
    }
    pending_.clear();
    rate_ = sampleRate;
    channels_ = channels;
  }
  pending_.insert(pending_.end(), samples, samples + static_cast<size_t>(frames) * static_cast<size_t>(channels));
  size_t used = 0;
  while (pending_.size() - used >= blockSamples) {
    for (webrtc::AudioTrackSinkInterface* sink : sinks_) {
      sink->OnData(pending_.data() + used, kBitsPerSample, sampleRate, static_cast<size_t>(channels),
                   static_cast<size_t>(blockFrames), absl::nullopt);
    }
    used += blockSamples;
    ++blocks_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

}  // namespace orvan::internal
