// Records what a PulseAudio device carries (a sink's monitor, a source)
// through the SDK's audio HAL, in windows a test asks for.
#pragma once

#include <cstdint>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_hal.h"

namespace orvan::test {

// Records 48 kHz stereo from `sourceId` while it lives.
class MonitorRecorder {
 public:
  MonitorRecorder(internal::IAudioHal& hal, const std::string& sourceId) {
    internal::AudioCaptureHandlers handlers;
    handlers.onData = [this](const int16_t* pcm, int32_t frames,
                             const internal::AudioStreamFormat& format, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (skip_ > 0) {
        const int32_t skipped = std::min<int64_t>(skip_, frames);
        skip_ -= skipped;
        pcm += static_cast<size_t>(skipped) * format.channels;
        frames -= skipped;
      }
      if (!collecting_) return;
      const size_t room = wanted_ - std::min(wanted_, window_.size() / 2);
      const size_t take = std::min<size_t>(room, static_cast<size_t>(frames));
      window_.insert(window_.end(), pcm, pcm + take * 2);
    };
    handlers.onFailed = [this](internal::AudioHalStatus) { failed_ = true; };
    internal::AudioHalStatus status;
    stream_ = hal.openCapture(sourceId, {48000, 2}, std::move(handlers), &status);
    if (stream_) stream_->start();
  }
  // Open and not ended (its device was not removed).
  bool ok() const { return stream_ != nullptr && !failed_; }

  // Starts a window of `frames` frames after skipping `skipFrames`.
  void collect(size_t frames, int64_t skipFrames = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_.clear();
    wanted_ = frames;
    skip_ = skipFrames;
    collecting_ = true;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_.size() / 2 >= wanted_;
  }
  // The interleaved stereo window so far.
  std::vector<int16_t> window() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
  }

 private:
  std::mutex mutex_;
  bool collecting_ = false;
  size_t wanted_ = 0;
  int64_t skip_ = 0;
  std::vector<int16_t> window_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<internal::IAudioStream> stream_;
};

}  // namespace orvan::test
