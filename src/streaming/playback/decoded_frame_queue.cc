#include "streaming/playback/decoded_frame_queue.h"

namespace orvan::internal {

bool DecodedFrameQueue::push(DecodedFrame frame, const std::function<bool()>& giveUp,
                             const std::function<bool()>& stale) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return frames_.size() < kCapacity || giveUp() || stale(); });
  if (giveUp()) return false;
  if (stale()) return true;
  frames_.push_back(std::move(frame));
  return true;
}

bool DecodedFrameQueue::front(int serial, DecodedFrame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool dropped = false;
  while (!frames_.empty() && frames_.front().serial != serial) {
    frames_.pop_front();
    dropped = true;
  }
  if (dropped || frames_.empty()) room_.notify_all();
  if (frames_.empty()) return false;
  *out = frames_.front();
  return true;
}

bool DecodedFrameQueue::popFront(int serial, DecodedFrame* next) {
  bool hasNext = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frames_.empty()) frames_.pop_front();
    if (!frames_.empty() && frames_.front().serial == serial) {
      if (next != nullptr) *next = frames_.front();
      hasNext = true;
    }
  }
  room_.notify_all();
  return hasNext;
}

void DecodedFrameQueue::clear() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }
  room_.notify_all();
}

bool DecodedFrameQueue::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.empty();
}

void DecodedFrameQueue::wake() {
  {
    // Taken so that a producer between its check and its wait sees the change.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  room_.notify_all();
}

}  // namespace orvan::internal
