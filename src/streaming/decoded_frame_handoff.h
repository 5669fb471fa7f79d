// Decoded frames handed from a decoder's output thread to libwebrtc on a
// thread of their own, so that a slow consumer (a render interceptor, a sink
// that copies) never holds decoding back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "api/video/video_frame.h"

namespace orvan::internal {

// Frames go out in the order they came. While the consumer is still busy
// with an earlier frame, a new frame makes every frame still waiting stale:
// they are dropped and only the newest waits (latest frame wins; the newest
// is never lost). While the consumer keeps up nothing is dropped, up to
// kMaxWaiting frames waiting (past that the oldest goes).
//
// Threads: push from one producer thread; flush and the destructor from any
// other thread, never from inside `deliver`.
class DecodedFrameHandoff {
 public:
  static constexpr size_t kMaxWaiting = 8;

  // `deliver` runs on the handoff's thread; `dropped` runs on the producer's
  // thread (or flush's) for each frame that never goes out.
  DecodedFrameHandoff(std::function<void(webrtc::VideoFrame&)> deliver,
                      std::function<void(const webrtc::VideoFrame&)> dropped);
  ~DecodedFrameHandoff();
  DecodedFrameHandoff(const DecodedFrameHandoff&) = delete;
  DecodedFrameHandoff& operator=(const DecodedFrameHandoff&) = delete;

  void push(webrtc::VideoFrame frame);
  // Drops the frames still waiting and returns once no frame is being
  // delivered: after it, `deliver` runs only for frames pushed later.
  void flush();
  int64_t droppedCount() const { return dropped_.load(); }

 private:
  void run();

  const std::function<void(webrtc::VideoFrame&)> deliver_;
  const std::function<void(const webrtc::VideoFrame&)> onDropped_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<webrtc::VideoFrame> waiting_;  // guarded
  bool busy_ = false;                       // guarded: `deliver` is running
  bool stopping_ = false;                   // guarded
  std::thread thread_;                      // started by the first push
  std::atomic<int64_t> dropped_{0};
};

}  // namespace orvan::internal
