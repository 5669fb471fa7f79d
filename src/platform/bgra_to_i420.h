// Captured BGRA pixels as the I420 frames capturers hand on.
#pragma once

#include <cstdint>
#include <memory>

#include "orvan/video_frame.h"

namespace webrtc {
class VideoFrameBufferPool;
}  // namespace webrtc

namespace orvan::internal {

// The picture memory one capture's frames reuse: a frame-sized block the
// allocator maps afresh faults in page by page on its first write, which costs
// more than the conversion itself (several milliseconds a 1080p frame on a
// busy or virtualised machine). A picture goes back to the pool once everyone
// downstream (encoder, still-screen refresh) has let go of it; at most a few
// are kept, and a frame that finds none free gets a new block. Used by one
// thread at a time; the pictures may outlive it.
class I420PicturePool {
 public:
  I420PicturePool();
  ~I420PicturePool();
  I420PicturePool(const I420PicturePool&) = delete;
  I420PicturePool& operator=(const I420PicturePool&) = delete;

  // Pictures handed on in frames.
  webrtc::VideoFrameBufferPool& delivered() { return *delivered_; }
  // The full-size picture a scaled frame is made from.
  webrtc::VideoFrameBufferPool& unscaled() { return *unscaled_; }

 private:
  const std::unique_ptr<webrtc::VideoFrameBufferPool> delivered_;
  const std::unique_ptr<webrtc::VideoFrameBufferPool> unscaled_;
};

// B, G, R, A pixels to I420 planes in BT.709 video range, chroma from the
// 2x2 mean. Every RGB-to-YUV step of the system uses this matrix: encoded
// streams are tagged with it and renderers draw untagged YUV with it, so a
// captured colour comes out on the far screen as it went in.
void BgraToI420Bt709(const uint8_t* bgra, int stride, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                     int strideV, int width, int height);

// An I420 frame of the top-left `width` x `height` pixels of `bgra` (bytes B,
// G, R, A per pixel, rows `stride` bytes apart), BT.709 video range. Null
// when the size is below 1 or the conversion fails. The picture comes from
// `pool` when one is given.
std::shared_ptr<IVideoFrame> BgraToI420Frame(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                                             int64_t timestampNs, I420PicturePool* pool = nullptr);

// The same, scaled to `outWidth` x `outHeight` (box filter) when that
// differs from `width` x `height`.
std::shared_ptr<IVideoFrame> BgraToScaledI420Frame(const uint8_t* bgra, int32_t stride, int32_t width,
                                                   int32_t height, int32_t outWidth, int32_t outHeight,
                                                   int64_t timestampNs, I420PicturePool* pool = nullptr);

// Encoders take even sizes only: `size` rounded down to even (a size below 2
// gives 0, nothing to deliver).
int32_t EvenFrameSize(int32_t size);

}  // namespace orvan::internal
