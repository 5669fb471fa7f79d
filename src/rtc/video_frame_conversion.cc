#include "rtc/video_frame_conversion.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "platform/bgra_to_i420.h"
#include "rtc_base/time_utils.h"

namespace orvan::internal {

rtc::scoped_refptr<webrtc::I420Buffer> ToI420Buffer(const IVideoFrame& frame) {
  const int width = frame.width();
  const int height = frame.height();
  if (width < 1 || height < 1) return nullptr;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
  switch (frame.type()) {
    case VideoFrameType::I420: {
      if (!frame.dataY() || !frame.dataU() || !frame.dataV()) return nullptr;
      // A frame that gives no strides is tightly packed.
      const int chromaWidth = (width + 1) / 2;
      return webrtc::I420Buffer::Copy(
          width, height, frame.dataY(), frame.strideY() > 0 ? frame.strideY() : width,
          frame.dataU(), frame.strideU() > 0 ? frame.strideU() : chromaWidth, frame.dataV(),
          frame.strideV() > 0 ? frame.strideV() : chromaWidth);
    }
    case VideoFrameType::NV12:
      if (!frame.dataY() || !frame.dataUV()) return nullptr;
      buffer = webrtc::I420Buffer::Create(width, height);
      libyuv::NV12ToI420(frame.dataY(), frame.strideY() > 0 ? frame.strideY() : width,
                         frame.dataUV(), frame.strideUV() > 0 ? frame.strideUV() : width,
                         buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                         buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                         height);
      return buffer;
    case VideoFrameType::BGRA: {
      if (!frame.dataY()) return nullptr;
      const int stride = frame.strideY() > 0 ? frame.strideY() : 4 * width;
      buffer = webrtc::I420Buffer::Create(width, height);
      BgraToI420Bt709(frame.dataY(), stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                      buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width, height);
      return buffer;
    }
    default: {
      const std::shared_ptr<IVideoFrame> i420 = frame.toI420();
      if (!i420 || i420->type() != VideoFrameType::I420) return nullptr;
      return ToI420Buffer(*i420);
    }
  }
}

std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame) {
  const rtc::scoped_refptr<webrtc::I420Buffer> buffer = ToI420Buffer(frame);
  if (!buffer) return std::nullopt;
  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
  switch (frame.rotation()) {
    case 90:
      rotation = webrtc::kVideoRotation_90;
      break;
    case 180:
      rotation = webrtc::kVideoRotation_180;
      break;
    case 270:
      rotation = webrtc::kVideoRotation_270;
      break;
    default:
      break;
  }
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_us(rtc::TimeMicros())
      .build();
}

std::pair<int32_t, int32_t> FitWithinEncodeLimit(int32_t width, int32_t height, int32_t maxWidth,
                                                 int32_t maxHeight) {
  if (maxWidth < 1 || maxHeight < 1 || width < 1 || height < 1) return {width, height};
  if (width <= maxWidth && height <= maxHeight) return {width, height};
  const float scale = std::min(static_cast<float>(maxWidth) / static_cast<float>(width),
                               static_cast<float>(maxHeight) / static_cast<float>(height));
  const auto evenSide = [scale](int32_t side) {
    const auto half = static_cast<int32_t>(std::lround(scale * static_cast<float>(side) / 2.0f));
    return std::max(2, 2 * half);
  };
  return {evenSide(width), evenSide(height)};
}

rtc::scoped_refptr<webrtc::I420Buffer> BoxScaled(const webrtc::I420BufferInterface& buffer,
                                                 int32_t width, int32_t height) {
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width, height);
  libyuv::I420Scale(buffer.DataY(), buffer.StrideY(), buffer.DataU(), buffer.StrideU(),
                    buffer.DataV(), buffer.StrideV(), buffer.width(), buffer.height(),
                    scaled->MutableDataY(), scaled->StrideY(), scaled->MutableDataU(),
                    scaled->StrideU(), scaled->MutableDataV(), scaled->StrideV(), width, height,
                    libyuv::kFilterBox);
  return scaled;
}

}  // namespace orvan::internal
