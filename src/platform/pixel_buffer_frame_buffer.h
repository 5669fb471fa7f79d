// Native libwebrtc frame buffers: a pixel buffer carried into libwebrtc's
// encoder pipeline, and an SDK frame carried through its decode pipeline.
#pragma once

#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "orvan/video_frame.h"
#include "platform/pixel_buffer.h"

namespace orvan {

// kNative buffer over a retained pixel buffer. width()/height() are the output
// size given at wrapping, which may differ from the pixel buffer's own; the
// encoder scales to it. Immutable; free-threaded.
class NativeCVPixelFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  NativeCVPixelFrameBuffer(internal::PixelBuffer* pixelBuffer, int32_t width, int32_t height);
  ~NativeCVPixelFrameBuffer() override;

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // I420 at width() x height(): a 'y420'/'f420' buffer of that size lends its
  // planes, anything else is converted (and scaled when the sizes differ).
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  internal::PixelBuffer* pixelBuffer() const { return pixelBuffer_; }

 private:
  internal::PixelBuffer* pixelBuffer_;
  int32_t width_;
  int32_t height_;
};

// `pixelBuffer` is an internal::PixelBuffer*. Null for a null buffer. A width
// or height of 0 or less takes both from the pixel buffer. The result holds
// the only reference; the pixel buffer is retained by it.
rtc::scoped_refptr<webrtc::VideoFrameBuffer> WrapCVPixelBufferAsWebRTCBuffer(void* pixelBuffer, int32_t width,
                                                                            int32_t height);

// The pixel buffer inside a NativeCVPixelFrameBuffer (not retained for the
// caller), or null for any other buffer, OrvanNativeFrameBuffer included.
internal::PixelBuffer* ExtractCVPixelBufferFromWebRTC(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer);

namespace internal {

// kNative buffer carrying an SDK frame (for instance a decoded pixel-buffer
// frame) through libwebrtc; the receiving sink takes the frame back out.
class OrvanNativeFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  static rtc::scoped_refptr<OrvanNativeFrameBuffer> Create(std::shared_ptr<IVideoFrame> frame);

  Type type() const override { return Type::kNative; }
  int width() const override { return frame_ ? frame_->width() : 0; }
  int height() const override { return frame_ ? frame_->height() : 0; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const std::shared_ptr<IVideoFrame>& frame() const { return frame_; }

 protected:
  explicit OrvanNativeFrameBuffer(std::shared_ptr<IVideoFrame> frame) : frame_(std::move(frame)) {}

 private:
  std::shared_ptr<IVideoFrame> frame_;
};

}  // namespace internal
}  // namespace orvan
