#include "platform/pixel_buffer_frame_buffer.h"

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer.h"
#include "internal/webrtc_compat.h"
#include "libyuv/convert.h"
#include "platform/i420_buffer_video_frame.h"
#include "platform/pixel_buffer_transfer.h"

namespace orvan {

using internal::PixelBuffer;

namespace {

// libwebrtc's I420 view of a tri-planar buffer, over the buffer's own planes:
// the view holds a reference and a read lock until libwebrtc lets it go.
rtc::scoped_refptr<webrtc::I420BufferInterface> LendPlanes(PixelBuffer& buffer) {
  buffer.LockBaseAddress(internal::kPixelBufferLockReadOnly);
  internal::PixelBufferRef held(&buffer);
  return webrtc::WrapI420Buffer(
      buffer.width(), buffer.height(), buffer.baseAddressOfPlane(0), static_cast<int>(buffer.bytesPerRowOfPlane(0)),
      buffer.baseAddressOfPlane(1), static_cast<int>(buffer.bytesPerRowOfPlane(1)), buffer.baseAddressOfPlane(2),
      static_cast<int>(buffer.bytesPerRowOfPlane(2)),
      [held] { held->UnlockBaseAddress(internal::kPixelBufferLockReadOnly); });
}

}  // namespace

NativeCVPixelFrameBuffer::NativeCVPixelFrameBuffer(PixelBuffer* pixelBuffer, int32_t width, int32_t height)
    : pixelBuffer_(pixelBuffer), width_(width), height_(height) {
  if (pixelBuffer_ != nullptr) pixelBuffer_->Retain();
}

NativeCVPixelFrameBuffer::~NativeCVPixelFrameBuffer() {
  if (pixelBuffer_ != nullptr) std::exchange(pixelBuffer_, nullptr)->Release();
}

rtc::scoped_refptr<webrtc::I420BufferInterface> NativeCVPixelFrameBuffer::ToI420() {
  if (pixelBuffer_ == nullptr) return nullptr;
  const int32_t width = pixelBuffer_->width();
  const int32_t height = pixelBuffer_->height();
  if (width < 1 || height < 1) return nullptr;
  const uint32_t format = pixelBuffer_->pixelFormat();
  if ((format == internal::kPixelFormatY420 || format == internal::kPixelFormatF420) && width == width_ &&
      height == height_) {
    return LendPlanes(*pixelBuffer_);
  }
  rtc::scoped_refptr<webrtc::I420Buffer> i420 = webrtc::I420Buffer::Create(width, height);
  if (!i420) return nullptr;
  // BGRA comes out in BT.709 video range, the matrix untagged I420 is read with.
  const int status = internal::ConvertPixelBufferToI420(*pixelBuffer_, i420->MutableDataY(), i420->StrideY(),
                                                        i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                                                        i420->StrideV(), width, height);
  if (status != internal::kPixelBufferSuccess) {
    RTC_LOG(LS_WARNING) << "NativeCVPixelFrameBuffer" << ": cannot convert '" << internal::PixelFormatName(format)
                        << "' (" << status << ")";
    return nullptr;
  }
  // The buffer promises width() x height(): consumers size their planes by it.
  if ((width == width_ && height == height_) || width_ < 1 || height_ < 1) return i420;
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width_, height_);
  if (!scaled) return nullptr;
  scaled->ScaleFrom(*i420);
  return scaled;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> WrapCVPixelBufferAsWebRTCBuffer(void* pixelBuffer, int32_t width,
                                                                            int32_t height) {
  auto* buffer = static_cast<PixelBuffer*>(pixelBuffer);
  if (buffer == nullptr) return nullptr;
  if (width <= 0 || height <= 0) {
    width = buffer->width();
    height = buffer->height();
  }
  return rtc::make_ref_counted<NativeCVPixelFrameBuffer>(buffer, width, height);
}

PixelBuffer* ExtractCVPixelBufferFromWebRTC(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  const auto* native = dynamic_cast<const NativeCVPixelFrameBuffer*>(buffer.get());
  return native != nullptr ? native->pixelBuffer() : nullptr;
}

namespace internal {

rtc::scoped_refptr<OrvanNativeFrameBuffer> OrvanNativeFrameBuffer::Create(std::shared_ptr<IVideoFrame> frame) {
  return rtc::make_ref_counted<OrvanNativeFrameBuffer>(std::move(frame));
}

rtc::scoped_refptr<webrtc::I420BufferInterface> OrvanNativeFrameBuffer::ToI420() {
  if (!frame_) return nullptr;
  if (const auto* wrapped = dynamic_cast<const I420BufferVideoFrame*>(frame_.get())) return wrapped->buffer();
  const int width = frame_->width();
  const int height = frame_->height();
  if (width < 1 || height < 1) return nullptr;
  if (frame_->type() == VideoFrameType::NV12 && frame_->dataY() != nullptr && frame_->dataUV() != nullptr) {
    // The one conversion this layout needs, straight into libwebrtc's buffer.
    rtc::scoped_refptr<webrtc::I420Buffer> i420 = webrtc::I420Buffer::Create(width, height);
    if (!i420 || libyuv::NV12ToI420(frame_->dataY(), frame_->strideY(), frame_->dataUV(), frame_->strideUV(),
                                    i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(), i420->StrideU(),
                                    i420->MutableDataV(), i420->StrideV(), width, height) != 0) {
      return nullptr;
    }
    return i420;
  }
  // I420 planes are lent as they are; other layouts convert once. Either way
  // the buffer holds the frame, so the planes outlive whoever made them.
  std::shared_ptr<IVideoFrame> i420 = frame_->type() == VideoFrameType::I420 ? frame_ : frame_->toI420();
  if (!i420 || i420->dataY() == nullptr || i420->dataU() == nullptr || i420->dataV() == nullptr) return nullptr;
  return webrtc::WrapI420Buffer(i420->width(), i420->height(), i420->dataY(), i420->strideY(), i420->dataU(),
                                i420->strideU(), i420->dataV(), i420->strideV(), [i420] {});
}

}  // namespace internal
}  // namespace orvan
