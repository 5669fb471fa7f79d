// The pictures decoded and not yet shown: a short FIFO between the video
// decode thread and the refresh thread, with the serial each was decoded for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "orvan/video_frame.h"

namespace orvan::internal {

struct DecodedFrame {
  std::shared_ptr<IVideoFrame> frame;
  double pts = 0;       // seconds, media time
  double duration = 0;  // seconds; 0 unknown
  int serial = 0;
  int32_t qualityId = -1;  // HLS variant, -1 otherwise
  uint64_t generation = 0;
};

// Free-threaded. One producer (the video decode thread), one consumer (the
// refresh thread); the demux thread clears it at discontinuities.
class DecodedFrameQueue {
 public:
  static constexpr size_t kCapacity = 3;

  // Waits for room. False when `giveUp` held before there was room (the
  // frame is not queued); `stale` (checked under the lock too) drops the frame
  // and answers true.
  bool push(DecodedFrame frame, const std::function<bool()>& giveUp, const std::function<bool()>& stale);
  // The oldest frame of `serial`, older serials dropped; false when none.
  bool front(int serial, DecodedFrame* out);
  // Drops the oldest frame; when the one after it is of `serial`, copies it
  // into `next` and answers true.
  bool popFront(int serial, DecodedFrame* next);
  void clear();
  bool empty() const;
  // Wakes a producer waiting for room (after a stop, a seek or an abort).
  void wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<DecodedFrame> frames_;
};

}  // namespace orvan::internal
