// The thread-safe FIFO of compressed packets between the media puller's
// demuxer and one of its decoders. A flush advances the serial, so a decoder
// can tell packets queued before a discontinuity from those after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace orvan::internal {

// Any thread may call any operation.
class AvPacketQueue {
 public:
  AvPacketQueue() = default;
  ~AvPacketQueue();
  AvPacketQueue(const AvPacketQueue&) = delete;
  AvPacketQueue& operator=(const AvPacketQueue&) = delete;

  // Queues a new reference to `packet` (an empty packet, the end-of-stream
  // marker, is queued with its properties). False when aborted or out of memory.
  bool put(const AVPacket* packet);
  // The oldest packet (owned by the caller); waits while empty when `block`.
  // False at once once aborted, also with packets queued.
  bool get(AVPacket** packet, bool block, int* serial = nullptr);
  void flush();
  void abort();
  // Re-arms a queue after abort; only while no reader runs.
  void clearAbort() { abortRequest_ = false; }

  int64_t nbPackets() const;
  int64_t sizeBytes() const;
  int64_t durationMs() const;
  int serial() const { return serial_; }
  bool aborted() const { return abortRequest_; }
  void setTimeBase(AVRational timeBase);

 private:
  std::deque<AVPacket*> packets_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::atomic<bool> abortRequest_{false};
  std::atomic<int> serial_{0};
  int64_t duration_ = 0;
  int64_t size_ = 0;
  AVRational timeBase_{0, 1};
};

}  // namespace orvan::internal
