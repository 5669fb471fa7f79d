// The contracts around a publisher: whom it reports to, and the video
// encoder it steers (bitrate, frame rate, key frames) while the encoder's
// output reaches it as EncodedVideoFrame records.
#pragma once

#include <any>
#include <map>
#include <string>

#include "orvan/streaming_types.h"

namespace orvan::internal {

// Reports of a publisher. Called on the publisher's threads (its control
// queue); an implementation posts its work elsewhere and never calls back
// into the publisher synchronously.
class IPusherListener {
 public:
  virtual ~IPusherListener() = default;
  virtual void onStateUpdate(StreamingState state, const std::string& message,
                             const std::map<std::string, std::any>& extra) = 0;
  virtual void onError(const StreamingError& error) = 0;
  // Never called by the publishers: statistics are read with getStats().
  virtual void onStats(const StreamingStats& stats) {}
};

// The encoder feeding a publisher. Free-threaded: the publisher calls it on
// its video-send queue, its control queue and the RTMP client's threads.
class IPushVideoEncoder {
 public:
  virtual ~IPushVideoEncoder() = default;
  virtual void setBitrate(int bitsPerSecond) = 0;
  virtual void setFrameRate(int fps) = 0;
  virtual void requestKeyFrame() = 0;
  virtual std::string name() const = 0;
};

}  // namespace orvan::internal
