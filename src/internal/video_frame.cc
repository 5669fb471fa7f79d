#include "internal/video_frame.h"

#include <cstring>

namespace orvan {
namespace {

constexpr int64_t kBytesPerPackedPixel = 4;

int64_t ChromaRows(int32_t height) { return (static_cast<int64_t>(height) + 1) / 2; }
int64_t ChromaWidth(int32_t width) { return (static_cast<int64_t>(width) + 1) / 2; }

// Fills `plane` with `rows` rows of `stride` bytes copied from `src` (zeros
// when null); of the last row only `visibleBytes` are read, since the source
// need not hold the padding after its last row. All sizes in 64 bits.
bool FillPlane(std::vector<uint8_t>& plane, int32_t& storedStride, const uint8_t* src, int32_t stride,
               int32_t width, int64_t rows, int64_t visibleBytes) {
  storedStride = stride;
  plane.clear();
  if (stride <= 0 || rows <= 0 || width <= 0) return true;
  if (visibleBytes > stride) {
    storedStride = 0;
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(stride);
  plane.assign(rowBytes * static_cast<size_t>(rows), 0);
  if (src != nullptr) {
    const size_t fullRows = static_cast<size_t>(rows) - 1;
    std::memcpy(plane.data(), src, fullRows * rowBytes);
    std::memcpy(plane.data() + fullRows * rowBytes, src + fullRows * rowBytes,
                static_cast<size_t>(visibleBytes));
  }
  return true;
}

}  // namespace

VideoFrameImpl::VideoFrameImpl(VideoFrameType type, int32_t width, int32_t height, int64_t timestampNs,
                               int32_t rotation)
    : type_(type), width_(width), height_(height), rotation_(rotation), timestampNs_(timestampNs) {}

bool VideoFrameImpl::setDataY(const uint8_t* src, int32_t stride) {
  return FillPlane(planeY_, strideY_, src, stride, width_, height_, width_);
}

bool VideoFrameImpl::setDataU(const uint8_t* src, int32_t stride) {
  return FillPlane(planeU_, strideU_, src, stride, width_, ChromaRows(height_), ChromaWidth(width_));
}

bool VideoFrameImpl::setDataV(const uint8_t* src, int32_t stride) {
  return FillPlane(planeV_, strideV_, src, stride, width_, ChromaRows(height_), ChromaWidth(width_));
}

bool VideoFrameImpl::setDataUV(const uint8_t* src, int32_t stride) {
  // An interleaved row holds a U and a V byte for every chroma sample, the
  // last one of an odd width included.
  return FillPlane(planeUV_, strideUV_, src, stride, width_, ChromaRows(height_), 2 * ChromaWidth(width_));
}

bool VideoFrameImpl::setRGBAData(const uint8_t* src, int32_t stride, size_t byteCount) {
  strideY_ = stride;
  planeY_.clear();
  if (stride <= 0 || height_ <= 0 || width_ <= 0) return true;
  if (kBytesPerPackedPixel * width_ > stride) {
    strideY_ = 0;
    return false;
  }
  size_t n = static_cast<size_t>(stride) * static_cast<size_t>(height_);
  if (byteCount != 0 && byteCount < n) {
    n = byteCount;
    height_ = static_cast<int32_t>(n / static_cast<size_t>(stride));
  }
  planeY_.assign(n, 0);
  if (src != nullptr) std::memcpy(planeY_.data(), src, n);
  return true;
}

void VideoFrameImpl::retain() { refCount_.fetch_add(1, std::memory_order_seq_cst); }

void VideoFrameImpl::release() {
  if (refCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

int32_t VideoFrameImpl::refCount() const { return refCount_.load(std::memory_order_acquire); }

std::shared_ptr<IVideoFrame> VideoFrameImpl::toI420() const {
  if (type_ != VideoFrameType::I420) return nullptr;
  auto copy = std::make_shared<VideoFrameImpl>(type_, width_, height_, timestampNs_, rotation_);
  copy->setDataY(dataY(), strideY_);
  copy->setDataU(dataU(), strideU_);
  copy->setDataV(dataV(), strideV_);
  return copy;
}

std::shared_ptr<IVideoFrame> VideoFrameImpl::toRGBA() const {
  if (type_ != VideoFrameType::RGBA && type_ != VideoFrameType::BGRA) return nullptr;
  auto copy = std::make_shared<VideoFrameImpl>(type_, width_, height_, timestampNs_, rotation_);
  copy->setRGBAData(dataY(), strideY_, planeY_.size());
  return copy;
}

std::shared_ptr<IVideoFrame> VideoFrameFactory::createI420Frame(int32_t width, int32_t height, const uint8_t* dataY,
                                                                int32_t strideY, const uint8_t* dataU,
                                                                int32_t strideU, const uint8_t* dataV,
                                                                int32_t strideV, int64_t timestampNs,
                                                                int32_t rotation) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, width, height, timestampNs, rotation);
  const bool accepted =
      frame->setDataY(dataY, strideY) && frame->setDataU(dataU, strideU) && frame->setDataV(dataV, strideV);
  return accepted ? frame : nullptr;
}

std::shared_ptr<IVideoFrame> VideoFrameFactory::createNV12Frame(int32_t width, int32_t height, const uint8_t* dataY,
                                                                int32_t strideY, const uint8_t* dataUV,
                                                                int32_t strideUV, int64_t timestampNs,
                                                                int32_t rotation) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::NV12, width, height, timestampNs, rotation);
  const bool accepted = frame->setDataY(dataY, strideY) && frame->setDataUV(dataUV, strideUV);
  return accepted ? frame : nullptr;
}

std::shared_ptr<IVideoFrame> VideoFrameFactory::createRGBAFrame(int32_t width, int32_t height, const uint8_t* data,
                                                                int32_t stride, int64_t timestampNs,
                                                                int32_t rotation, size_t byteCount) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::RGBA, width, height, timestampNs, rotation);
  return frame->setRGBAData(data, stride, byteCount) ? frame : nullptr;
}

std::shared_ptr<IVideoFrame> VideoFrameFactory::createBGRAFrame(const uint8_t* data, int32_t width, int32_t height,
                                                                int32_t stride, int64_t timestampNs,
                                                                int32_t rotation, size_t byteCount) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::BGRA, width, height, timestampNs, rotation);
  return frame->setRGBAData(data, stride, byteCount) ? frame : nullptr;
}

std::shared_ptr<IVideoFrame> VideoFrameFactory::createTextureFrame(int32_t, int32_t, uint32_t, VideoFrameType,
                                                                   const float*, void*, int64_t, int32_t) {
  return nullptr;
}

}  // namespace orvan
