// A libwebrtc I420 buffer seen as an SDK video frame, without copying its
// pixels: decoded pictures that come out of libwebrtc as I420 (its software
// decoders, or a picture that must carry a rotation) reach the SDK as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "orvan/video_frame.h"

namespace orvan {

// Holds a reference to the buffer for its own life, so the planes stay valid
// however long the frame is kept (the decoder that made them may be gone).
// Immutable; free-threaded.
class I420BufferVideoFrame : public IVideoFrame {
 public:
  I420BufferVideoFrame(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer, int64_t timestampNs,
                       int32_t rotation);

  VideoFrameType type() const override { return VideoFrameType::I420; }
  int32_t width() const override { return buffer_->width(); }
  int32_t height() const override { return buffer_->height(); }
  int32_t rotation() const override { return rotation_; }
  int64_t timestampNs() const override { return timestampNs_; }

  const uint8_t* dataY() const override { return buffer_->DataY(); }
  const uint8_t* dataU() const override { return buffer_->DataU(); }
  const uint8_t* dataV() const override { return buffer_->DataV(); }
  const uint8_t* dataUV() const override { return nullptr; }
  int32_t strideY() const override { return buffer_->StrideY(); }
  int32_t strideU() const override { return buffer_->StrideU(); }
  int32_t strideV() const override { return buffer_->StrideV(); }
  int32_t strideUV() const override { return 0; }

  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeBuffer() const override { return nullptr; }

  void retain() override;
  void release() override;
  int32_t refCount() const override;

  // An independent copy, as IVideoFrame promises; no RGBA (as an I420
  // frame in memory).
  std::shared_ptr<IVideoFrame> toI420() const override;
  std::shared_ptr<IVideoFrame> toRGBA() const override;

  const rtc::scoped_refptr<webrtc::I420BufferInterface>& buffer() const { return buffer_; }

 private:
  const rtc::scoped_refptr<webrtc::I420BufferInterface> buffer_;
  const int64_t timestampNs_;
  const int32_t rotation_;
  std::atomic<int32_t> refCount_{1};
};

// A frame over `buffer`, or empty for a null buffer. The shared pointer holds
// one intrusive reference: its deleter calls release().
std::shared_ptr<IVideoFrame> CreateI420BufferVideoFrame(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                                                        int64_t timestampNs, int32_t rotation);

}  // namespace orvan
