// One echo canceller's view of everything being played: a short queue of
// reference chunks per playing source, mixed on read.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "streaming/audio_device_module/echo_reference_chunk.h"

namespace orvan::streaming {

// Aligns sources by arrival, not by timestamp: every read consumes one chunk
// of each live source. Free-threaded (one mutex); the bus pushes from the
// playout threads, the echo processor reads on the capture mix thread.
class EchoReferenceMixer {
 public:
  using Clock = std::chrono::steady_clock;

  // At most this many chunks (30 ms) are queued per source; a source silent
  // for longer than the staleness limit is forgotten.
  static constexpr size_t kMaxQueuedChunks = 3;
  static constexpr std::chrono::nanoseconds kStaleAfter = std::chrono::milliseconds(100);

  // Queues `chunk` for `key` (the identity of a playing module).
  void push(const void* key, const EchoReferenceChunk& chunk, Clock::time_point now);
  // One chunk: the sum of the oldest queued chunk of each live source,
  // clamped to 16 bits; silence when nothing plays.
  EchoReferenceChunk read(Clock::time_point now);
  // Forgets one source, or every source.
  void releaseSource(const void* key);
  void clear();
  // How many chunks `key` has queued (0 for an unknown key).
  size_t queuedChunks(const void* key) const;

 private:
  struct Source {
    std::deque<EchoReferenceChunk> chunks;
    Clock::time_point lastPush;
  };

  mutable std::mutex mutex_;
  std::map<const void*, Source> sources_;
};

}  // namespace orvan::streaming
