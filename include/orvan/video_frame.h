// A video picture as it travels between capturers, the engine and renderers.
#ifndef ORVAN_VIDEO_FRAME_H_
#define ORVAN_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>

namespace orvan {

enum class VideoFrameType : int32_t {
  I420 = 0,  // planar Y, U, V; 2x2 chroma subsampling
  NV12 = 1,  // Y plane and one interleaved UV plane; 2x2 subsampling
  RGBA = 4,  // one packed plane, 4 bytes per pixel in this byte order
  BGRA = 5,
};

// Frames are shared (std::shared_ptr) and never changed once handed on; any
// thread may read them. A plane pointer is null when the frame has no such
// plane; packed RGBA/BGRA pixels live in the Y plane. The intrusive count
// (retain/release) is a second, independent way to hold a frame.
class IVideoFrame {
 public:
  virtual ~IVideoFrame() = default;

  virtual VideoFrameType type() const = 0;
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  virtual int32_t rotation() const = 0;
  virtual int64_t timestampNs() const = 0;

  virtual const uint8_t* dataY() const = 0;
  virtual const uint8_t* dataU() const = 0;
  virtual const uint8_t* dataV() const = 0;
  virtual const uint8_t* dataUV() const = 0;
  virtual int32_t strideY() const = 0;
  virtual int32_t strideU() const = 0;
  virtual int32_t strideV() const = 0;
  virtual int32_t strideUV() const = 0;

  virtual uint32_t textureId() const = 0;
  virtual const float* textureMatrix() const = 0;
  virtual void* gpuContext() const = 0;
  virtual void* nativeTexture() const = 0;
  virtual void* nativeDevice() const = 0;
  virtual void* nativeBuffer() const = 0;

  virtual void retain() = 0;
  // The release that brings the count to 0 destroys the frame.
  virtual void release() = 0;
  virtual int32_t refCount() const = 0;

  // New independent frames, or empty pointers when the type does not allow it.
  virtual std::shared_ptr<IVideoFrame> toI420() const = 0;
  virtual std::shared_ptr<IVideoFrame> toRGBA() const = 0;
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_FRAME_H_
