// Keeps the first channel of what a received audio track decodes, for tests
// that listen to a remote track. Free-threaded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "api/media_stream_interface.h"

namespace orvan::test {

class HeardAudio : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bitsPerSample, int sampleRate, size_t channels, size_t frames) override {
    if (bitsPerSample != 16 || data == nullptr || channels == 0) return;
    const auto* pcm = static_cast<const int16_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = sampleRate;
    for (size_t i = 0; i < frames; ++i) samples_.push_back(pcm[i * channels]);
  }
  // The last `seconds` of what was heard (less when less came), and its rate.
  std::vector<double> last(double seconds, int* rate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rate) *rate = rate_;
    const size_t count = std::min(samples_.size(), static_cast<size_t>(seconds * rate_));
    return std::vector<double>(samples_.end() - static_cast<std::ptrdiff_t>(count), samples_.end());
  }

 private:
  mutable std::mutex mutex_;
  int rate_ = 0;
  std::vector<double> samples_;
};

}  // namespace orvan::test
