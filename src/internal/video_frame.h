// Video frames in ordinary memory (I420, NV12, RGBA, BGRA) and their factory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvan/video_frame.h"

namespace orvan {

// Filled once by its creator (the setters are for the creator only), then
// read-only and shared across threads without locks.
//
// Every plane row keeps its visible bytes: a positive stride smaller than a
// row (Y: width, U/V: (width + 1) / 2, UV: 2 * ((width + 1) / 2), packed:
// 4 * width) is refused and leaves the plane empty. A stride of 0 or less, or
// a height of 0 or less, gives an empty plane.
class VideoFrameImpl : public IVideoFrame {
 public:
  VideoFrameImpl(VideoFrameType type, int32_t width, int32_t height, int64_t timestampNs,
                 int32_t rotation);

  VideoFrameType type() const override { return type_; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  int32_t rotation() const override { return rotation_; }
  int64_t timestampNs() const override { return timestampNs_; }

  const uint8_t* dataY() const override { return PlaneData(planeY_); }
  const uint8_t* dataU() const override { return PlaneData(planeU_); }
  const uint8_t* dataV() const override { return PlaneData(planeV_); }
  const uint8_t* dataUV() const override { return PlaneData(planeUV_); }
  int32_t strideY() const override { return strideY_; }
  int32_t strideU() const override { return strideU_; }
  int32_t strideV() const override { return strideV_; }
  int32_t strideUV() const override { return strideUV_; }

  uint32_t textureId() const override { return 0; }
  const float* textureMatrix() const override { return nullptr; }
  void* gpuContext() const override { return nullptr; }
  void* nativeTexture() const override { return nullptr; }
  void* nativeDevice() const override { return nullptr; }
  void* nativeBuffer() const override { return nullptr; }

  void retain() override;
  void release() override;
  int32_t refCount() const override;

  std::shared_ptr<IVideoFrame> toI420() const override;
  std::shared_ptr<IVideoFrame> toRGBA() const override;

  // Each copies the rows from `src` (null: zeros) with the same stride; of the
  // last row only the visible bytes are read. False when the stride is refused.
  bool setDataY(const uint8_t* src, int32_t stride);
  bool setDataU(const uint8_t* src, int32_t stride);
  bool setDataV(const uint8_t* src, int32_t stride);
  bool setDataUV(const uint8_t* src, int32_t stride);
  // Packed pixels: stride x height bytes, or fewer when `byteCount` (0: not
  // given) is smaller, in which case the height shrinks to the whole rows that
  // fit. False when the stride is refused.
  bool setRGBAData(const uint8_t* src, int32_t stride, size_t byteCount);

  // Size of the packed plane in bytes.
  size_t packedPlaneBytes() const { return planeY_.size(); }

 private:
  static const uint8_t* PlaneData(const std::vector<uint8_t>& plane) {
    return plane.empty() ? nullptr : plane.data();
  }

  VideoFrameType type_;
  int32_t width_;
  int32_t height_;
  int32_t rotation_;
  int64_t timestampNs_;
  std::vector<uint8_t> planeY_;
  std::vector<uint8_t> planeU_;
  std::vector<uint8_t> planeV_;
  std::vector<uint8_t> planeUV_;
  int32_t strideY_ = 0;
  int32_t strideU_ = 0;
  int32_t strideV_ = 0;
  int32_t strideUV_ = 0;
  std::atomic<int32_t> refCount_{1};
};

// Each function returns a new frame owned by its shared pointers (intrusive
// count 1), or an empty pointer when a stride is refused (see VideoFrameImpl).
class VideoFrameFactory {
 public:
  static std::shared_ptr<IVideoFrame> createI420Frame(int32_t width, int32_t height, const uint8_t* dataY,
                                                      int32_t strideY, const uint8_t* dataU, int32_t strideU,
                                                      const uint8_t* dataV, int32_t strideV, int64_t timestampNs,
                                                      int32_t rotation);
  static std::shared_ptr<IVideoFrame> createNV12Frame(int32_t width, int32_t height, const uint8_t* dataY,
                                                      int32_t strideY, const uint8_t* dataUV, int32_t strideUV,
                                                      int64_t timestampNs, int32_t rotation);
  static std::shared_ptr<IVideoFrame> createRGBAFrame(int32_t width, int32_t height, const uint8_t* data,
                                                      int32_t stride, int64_t timestampNs, int32_t rotation,
                                                      size_t byteCount);
  // The data pointer comes first here, unlike createRGBAFrame.
  static std::shared_ptr<IVideoFrame> createBGRAFrame(const uint8_t* data, int32_t width, int32_t height,
                                                      int32_t stride, int64_t timestampNs, int32_t rotation,
                                                      size_t byteCount);
  // Texture frames are not supported: always an empty pointer.
  static std::shared_ptr<IVideoFrame> createTextureFrame(int32_t width, int32_t height, uint32_t textureId,
                                                         VideoFrameType type, const float* textureMatrix,
                                                         void* gpuContext, int64_t timestampNs, int32_t rotation);
};

}  // namespace orvan
