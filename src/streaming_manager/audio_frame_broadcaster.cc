#include "streaming_manager/audio_frame_broadcaster.h"

#include <algorithm>

namespace orvan::internal {

void AudioFrameBroadcaster::addSink(const std::shared_ptr<IAudioFrameSink>& sink, const char* name) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.sink.lock() == sink) return;
  }
  entries_.push_back({sink, name != nullptr ? name : "sink"});
}

void AudioFrameBroadcaster::removeSink(const IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [sink](const Entry& entry) {
                                  const std::shared_ptr<IAudioFrameSink> live = entry.sink.lock();
                                  return !live || live.get() == sink;
                                }),
                 entries_.end());
}

void AudioFrameBroadcaster::broadcast(const AudioFrame& frame) {
  std::vector<std::shared_ptr<IAudioFrameSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks.reserve(entries_.size());
    bool gone = false;
    for (const Entry& entry : entries_) {
      if (std::shared_ptr<IAudioFrameSink> sink = entry.sink.lock()) {
        sinks.push_back(std::move(sink));
      } else {
        gone = true;
      }
    }
    if (gone) {
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const Entry& entry) { return entry.sink.expired(); }),
                     entries_.end());
    }
  }
  for (const std::shared_ptr<IAudioFrameSink>& sink : sinks) {
    if (sink->isReady()) sink->onAudioFrame(frame);
  }
}

size_t AudioFrameBroadcaster::sinkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace orvan::internal
