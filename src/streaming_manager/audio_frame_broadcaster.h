// Hands each captured PCM chunk to every registered sink (the RTMP audio
// encoder, an audio preview) in registration order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/audio_frame.h"

namespace orvan::internal {

// Free-threaded. Sinks run on the broadcasting thread under the
// broadcaster's lock: removeSink returns only once the sink is not running,
// so its owner may free it right after.
class AudioFrameBroadcaster {
 public:
  using Sink = std::function<void(const AudioFrame&)>;

  // A sink of the same name is replaced.
  void addSink(const std::string& name, Sink sink);
  void removeSink(const std::string& name);
  void broadcast(const AudioFrame& frame);
  size_t sinkCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Sink>> sinks_;
};

}  // namespace orvan::internal
