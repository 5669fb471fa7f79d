#include "streaming/decoded_frame_handoff.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace orvan::internal {

namespace {

constexpr char kThreadName[] = "orvan.vdec.hand";

}  // namespace

DecodedFrameHandoff::DecodedFrameHandoff(std::function<void(webrtc::VideoFrame&)> deliver,
                                         std::function<void(const webrtc::VideoFrame&)> dropped)
    : deliver_(std::move(deliver)), onDropped_(std::move(dropped)) {}

DecodedFrameHandoff::~DecodedFrameHandoff() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DecodedFrameHandoff::push(webrtc::VideoFrame frame) {
  std::vector<webrtc::VideoFrame> stale;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (busy_ || waiting_.size() >= kMaxWaiting) {
      // The consumer is late: what waits is older than this frame and would
      // only hold it back.
      const size_t keep = busy_ ? 0 : kMaxWaiting - 1;
      while (waiting_.size() > keep) {
        stale.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    waiting_.push_back(std::move(frame));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
  }
  dropped_.fetch_add(static_cast<int64_t>(stale.size()));
  if (onDropped_) {
    for (const webrtc::VideoFrame& old : stale) onDropped_(old);
  }
}

void DecodedFrameHandoff::flush() {
  std::deque<webrtc::VideoFrame> stale;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stale.swap(waiting_);
  }
  dropped_.fetch_add(static_cast<int64_t>(stale.size()));
  if (onDropped_) {
    for (const webrtc::VideoFrame& old : stale) onDropped_(old);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void DecodedFrameHandoff::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    webrtc::VideoFrame frame = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    deliver_(frame);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace orvan::internal
