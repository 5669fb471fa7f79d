// A still picture pushed as video: the application's bitmap, converted once,
// handed out as a frame at a steady rate (viewers joining later, the encoder's
// key frames and the rate statistics all need a running stream).
//
// Threads: start and stop from the owner's thread; frames arrive on the
// source's own thread "orvan-still-pic".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "orvan/video_frame.h"

namespace orvan::internal {

// The largest side a bitmap may have.
inline constexpr int kMaxStillPictureSide = 8192;

class StillPictureSource {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;

  // `bgra`: width x height pixels of 4 bytes in the order blue, green, red,
  // alpha (alpha ignored), rows packed. Null for a null pointer or a side
  // outside 1..kMaxStillPictureSide.
  static std::unique_ptr<StillPictureSource> FromBgra(const void* bgra, int width, int height);
  ~StillPictureSource();
  StillPictureSource(const StillPictureSource&) = delete;
  StillPictureSource& operator=(const StillPictureSource&) = delete;

  // Frames from now on at `fps` (30 when below 1), until stop.
  void start(int fps, FrameCallback callback);
  // Once it returns, the callback is neither running nor called again.
  void stop();
  int width() const { return picture_->width(); }
  int height() const { return picture_->height(); }

 private:
  explicit StillPictureSource(rtc::scoped_refptr<webrtc::I420Buffer> picture);
  void run(int fps, FrameCallback callback);

  const rtc::scoped_refptr<webrtc::I420Buffer> picture_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace orvan::internal
