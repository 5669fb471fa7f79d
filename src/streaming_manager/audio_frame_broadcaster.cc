#include "streaming_manager/audio_frame_broadcaster.h"

#include <algorithm>

namespace orvan::internal {

void AudioFrameBroadcaster::addSink(const std::string& name, Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sinks_) {
    if (entry.first == name) {
      entry.second = std::move(sink);
      return;
    }
  }
  sinks_.emplace_back(name, std::move(sink));
}

void AudioFrameBroadcaster::removeSink(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [&](const auto& entry) { return entry.first == name; }),
               sinks_.end());
}

void AudioFrameBroadcaster::broadcast(const AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : sinks_) entry.second(frame);
}

size_t AudioFrameBroadcaster::sinkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

}  // namespace orvan::internal
