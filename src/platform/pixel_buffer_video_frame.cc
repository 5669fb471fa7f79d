#include "platform/pixel_buffer_video_frame.h"

#include <vector>

#include "internal/video_frame.h"
#include "internal/webrtc_compat.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "platform/bgra_to_i420.h"

namespace orvan {

using internal::PixelBuffer;

CVPixelBufferVideoFrame::CVPixelBufferVideoFrame(PixelBuffer* pixelBuffer, VideoFrameType type, int64_t timestampNs,
                                                 int32_t rotation)
    : pixelBuffer_(pixelBuffer),
      type_(type),
      width_(pixelBuffer->width()),
      height_(pixelBuffer->height()),
      rotation_(rotation),
      timestampNs_(timestampNs) {
  pixelBuffer_->Retain();
}

CVPixelBufferVideoFrame::~CVPixelBufferVideoFrame() {
  if (locked_.load(std::memory_order_acquire)) pixelBuffer_->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
  pixelBuffer_->Release();
}

void CVPixelBufferVideoFrame::ensureLocked() const {
  std::call_once(lockOnce_, [this] {
    if (pixelBuffer_->LockBaseAddress(internal::kPixelBufferLockReadOnly) == internal::kPixelBufferSuccess) {
      locked_.store(true, std::memory_order_release);
    } else {
      RTC_LOG(LS_ERROR) << "CVPixelBufferVideoFrame" << ": CVPixelBufferLockBaseAddress failed";
    }
  });
}

const uint8_t* CVPixelBufferVideoFrame::dataY() const {
  ensureLocked();
  return pixelBuffer_->baseAddressOfPlane(0);
}

int32_t CVPixelBufferVideoFrame::strideY() const {
  ensureLocked();
  return static_cast<int32_t>(pixelBuffer_->bytesPerRowOfPlane(0));
}

const uint8_t* CVPixelBufferVideoFrame::planeOf(VideoFrameType type, int plane) const {
  if (type_ != type) return nullptr;
  ensureLocked();
  return pixelBuffer_->baseAddressOfPlane(plane);
}

int32_t CVPixelBufferVideoFrame::strideOf(VideoFrameType type, int plane) const {
  if (type_ != type) return 0;
  ensureLocked();
  return static_cast<int32_t>(pixelBuffer_->bytesPerRowOfPlane(plane));
}

void CVPixelBufferVideoFrame::retain() { refCount_.fetch_add(1, std::memory_order_seq_cst); }

void CVPixelBufferVideoFrame::release() {
  if (refCount_.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

int32_t CVPixelBufferVideoFrame::refCount() const { return refCount_.load(std::memory_order_seq_cst); }

std::shared_ptr<IVideoFrame> CVPixelBufferVideoFrame::toI420() const {
  ensureLocked();
  const int32_t chromaWidth = (width_ + 1) / 2;
  const int32_t chromaHeight = (height_ + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(width_) * height_, 0);
  std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * chromaHeight, 0);
  std::vector<uint8_t> v(u.size(), 0);
  int result = -1;
  if (type_ == VideoFrameType::BGRA) {
    const uint8_t* base = pixelBuffer_->baseAddress();
    if (base != nullptr) {
      internal::BgraToI420Bt709(base, static_cast<int>(pixelBuffer_->bytesPerRow()), y.data(), width_, u.data(),
                                chromaWidth, v.data(), chromaWidth, width_, height_);
      result = 0;
    }
    if (result != 0) RTC_LOG(LS_ERROR) << "CVPixelBufferVideoFrame" << ": BGRA to I420 failed";
  } else if (type_ == VideoFrameType::I420) {
    result = libyuv::I420Copy(dataY(), strideY(), dataU(), strideU(), dataV(), strideV(), y.data(), width_, u.data(),
                              chromaWidth, v.data(), chromaWidth, width_, height_);
    if (result != 0) RTC_LOG(LS_ERROR) << "CVPixelBufferVideoFrame" << ": I420Copy failed";
  } else {
    result = libyuv::NV12ToI420(pixelBuffer_->baseAddressOfPlane(0),
                                static_cast<int>(pixelBuffer_->bytesPerRowOfPlane(0)),
                                pixelBuffer_->baseAddressOfPlane(1),
                                static_cast<int>(pixelBuffer_->bytesPerRowOfPlane(1)), y.data(), width_, u.data(),
                                chromaWidth, v.data(), chromaWidth, width_, height_);
    if (result != 0) RTC_LOG(LS_ERROR) << "CVPixelBufferVideoFrame" << ": NV12ToI420 failed";
  }
  if (result != 0) return nullptr;
  return VideoFrameFactory::createI420Frame(width_, height_, y.data(), width_, u.data(), chromaWidth, v.data(),
                                            chromaWidth, timestampNs_, rotation_);
}

std::shared_ptr<IVideoFrame> CVPixelBufferVideoFrame::toRGBA() const {
  ensureLocked();
  const int32_t stride = width_ * 4;
  std::vector<uint8_t> rgba(static_cast<size_t>(stride) * height_, 0);
  int result = -1;
  if (type_ == VideoFrameType::BGRA) {
    result = libyuv::ARGBToABGR(pixelBuffer_->baseAddress(), static_cast<int>(pixelBuffer_->bytesPerRow()),
                                rgba.data(), stride, width_, height_);
  } else if (type_ == VideoFrameType::I420) {
    result = libyuv::I420ToABGR(dataY(), strideY(), dataU(), strideU(), dataV(), strideV(), rgba.data(), stride,
                                width_, height_);
  } else {
    result = libyuv::NV12ToABGR(pixelBuffer_->baseAddressOfPlane(0),
                                static_cast<int>(pixelBuffer_->bytesPerRowOfPlane(0)),
                                pixelBuffer_->baseAddressOfPlane(1),
                                static_cast<int>(pixelBuffer_->bytesPerRowOfPlane(1)), rgba.data(), stride, width_,
                                height_);
  }
  if (result != 0) return nullptr;
  return VideoFrameFactory::createRGBAFrame(width_, height_, rgba.data(), stride, timestampNs_, rotation_, 0);
}

std::shared_ptr<IVideoFrame> CreateCVPixelBufferVideoFrame(PixelBuffer* pixelBuffer, int64_t timestampNs,
                                                           int32_t rotation) {
  if (pixelBuffer == nullptr) return nullptr;
  const uint32_t format = pixelBuffer->pixelFormat();
  VideoFrameType type;
  if (format == internal::kPixelFormatBGRA) {
    type = VideoFrameType::BGRA;
  } else if (format == internal::kPixelFormat420v || format == internal::kPixelFormat420f) {
    // The frame does not record the range; the buffer (nativeBuffer) does.
    type = VideoFrameType::NV12;
  } else if (format == internal::kPixelFormatY420 || format == internal::kPixelFormatF420) {
    type = VideoFrameType::I420;
  } else {
    RTC_LOG(LS_WARNING) << "CVPixelBufferVideoFrame" << ": unsupported pixel format " << format
                        << ", caller should fall back to a CPU frame";
    return nullptr;
  }
  auto* frame = new CVPixelBufferVideoFrame(pixelBuffer, type, timestampNs, rotation);
  return std::shared_ptr<IVideoFrame>(frame, [](IVideoFrame* f) { f->release(); });
}

}  // namespace orvan
