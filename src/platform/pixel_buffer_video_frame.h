// A pixel buffer seen as an SDK video frame, without copying its pixels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orvan/video_frame.h"
#include "platform/pixel_buffer.h"

namespace orvan {

// An IVideoFrame over one pixel buffer ('BGRA' as BGRA, '420v'/'420f' as
// NV12, 'y420'/'f420' as I420). The buffer is retained for the frame's life; its base address is
// locked read-only on the first plane access and stays locked until the frame
// is destroyed, so plane pointers stay valid while the frame is held.
// Free-threaded.
class CVPixelBufferVideoFrame : public IVideoFrame {
 public:
  CVPixelBufferVideoFrame(internal::PixelBuffer* pixelBuffer, VideoFrameType type, int64_t timestampNs,
                          int32_t rotation);
  ~CVPixelBufferVideoFrame() override;

  VideoFrameType type() const override { return type_; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  int32_t rotation() const override { return rotation_; }
  int64_t timestampNs() const override { return timestampNs_; }

  const uint8_t* dataY() const override;
  const uint8_t* dataU() const override { return planeOf(VideoFrameType::I420, 1); }
  const uint8_t* dataV() const override { return planeOf(VideoFrameType::I420, 2); }
  const uint8_t* dataUV() const override { return planeOf(VideoFrameType::NV12, 1); }
  int32_t strideY() const override;
  int32_t strideU() const override { return strideOf(VideoFrameType::I420, 1); }
  int32_t strideV() const override { return strideOf(VideoFrameType::I420, 2); }
  int32_t strideUV() const override { return strideOf(VideoFrameType::NV12, 1); }

  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  // The PixelBuffer itself, not retained for the caller.
  void* nativeBuffer() const override { return pixelBuffer_; }

  void retain() override;
  void release() override;
  int32_t refCount() const override;

  std::shared_ptr<IVideoFrame> toI420() const override;
  std::shared_ptr<IVideoFrame> toRGBA() const override;

 private:
  void ensureLocked() const;
  // Plane `plane` when the frame is of `type`, else null / 0.
  const uint8_t* planeOf(VideoFrameType type, int plane) const;
  int32_t strideOf(VideoFrameType type, int plane) const;

  internal::PixelBuffer* pixelBuffer_;
  VideoFrameType type_;
  int32_t width_;
  int32_t height_;
  int32_t rotation_;
  int64_t timestampNs_;
  std::atomic<int32_t> refCount_{1};
  mutable std::once_flag lockOnce_;
  mutable std::atomic<bool> locked_{false};
};

// A frame over `pixelBuffer` (retained), or empty for a null buffer or a
// format other than 'BGRA', '420v', '420f', 'y420' and 'f420'. The shared pointer holds one
// intrusive reference: its deleter calls release().
std::shared_ptr<IVideoFrame> CreateCVPixelBufferVideoFrame(internal::PixelBuffer* pixelBuffer, int64_t timestampNs,
                                                           int32_t rotation);

}  // namespace orvan
