// A jitter buffer of interleaved 16-bit samples between a capture thread and
// the mix thread, bounded to half a second, that knows when its samples
// were captured.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace orvan::internal {

// Free-threaded: every operation takes the buffer's own lock.
class MixAudioBuffer {
 public:
  // Sizes the bound; does not empty the buffer.
  void configure(int channels, int sampleRate);
  // Appends; the first frame was captured at `timestampNs` on the steady
  // clock (0: unknown). Past half a second of audio the oldest whole frames
  // are dropped down to a quarter second (one overflow counted).
  void push(const int16_t* samples, size_t count, int64_t timestampNs);
  // Moves min(count, held) samples out and zero-fills the rest of `dest`.
  size_t pop(int16_t* dest, size_t count);
  size_t available() const;
  void clear();
  // When the oldest held frame was captured (steady clock), from the
  // timestamp of the push that brought it; 0 when unknown or empty.
  int64_t frontTimestampNs() const;

  uint32_t overflows() const { return overflows_.load(); }
  uint64_t droppedSamples() const { return dropped_.load(); }
  uint64_t pushedSamples() const { return pushed_.load(); }
  int64_t lastTimestampNs() const;

 private:
  // A push with a known capture time: where it starts in the stream of
  // samples ever pushed.
  struct Mark {
    uint64_t firstSample;
    int64_t timestampNs;
  };
  void consumeLocked(size_t count);

  mutable std::mutex mutex_;
  std::deque<int16_t> samples_;
  std::deque<Mark> marks_;
  uint64_t consumed_ = 0;  // samples popped or dropped so far
  int channels_ = 2;
  int sampleRate_ = 48000;
  int64_t lastTimestampNs_ = 0;
  std::atomic<uint32_t> overflows_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> pushed_{0};
};

}  // namespace orvan::internal
