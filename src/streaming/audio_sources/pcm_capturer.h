// What a single-capturer source needs of the capturer under it.
#pragma once

#include <cstdint>
#include <functional>

#include "streaming/audio_sources/audio_source.h"

namespace orvan::internal {

// Lifecycle calls come from one thread at a time. The callback runs on the
// capturer's delivery thread with the capturer's callback lock held, so
// SetCallback waits for a running callback and a callback must not call it.
class IPcmCapturer {
 public:
  // (samples, frames, channels, sampleRate, timestampNs); samples are
  // interleaved 16-bit and valid only during the call.
  using Callback = std::function<void(const int16_t*, int, int, int, int64_t)>;

  virtual ~IPcmCapturer() = default;

  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void Release() = 0;
  virtual void SetCallback(Callback callback) = 0;
  // Rate and channels of the audio delivered (or about to be).
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  // Reason of the last failed Initialize or Start; NONE after a success.
  virtual AudioSourceError lastError() const = 0;
};

}  // namespace orvan::internal
