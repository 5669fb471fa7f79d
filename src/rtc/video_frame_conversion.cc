#include "rtc/video_frame_conversion.h"

#include <memory>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "rtc_base/time_utils.h"

namespace orvan::internal {

std::optional<webrtc::VideoFrame> ToWebRtcVideoFrame(const IVideoFrame& frame) {
  const int width = frame.width();
  const int height = frame.height();
  if (width < 1 || height < 1) return std::nullopt;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
  switch (frame.type()) {
    case VideoFrameType::I420:
      if (!frame.dataY() || !frame.dataU() || !frame.dataV()) return std::nullopt;
      buffer = webrtc::I420Buffer::Copy(width, height, frame.dataY(), frame.strideY(),
                                        frame.dataU(), frame.strideU(), frame.dataV(),
                                        frame.strideV());
      break;
    case VideoFrameType::NV12:
      if (!frame.dataY() || !frame.dataUV()) return std::nullopt;
      buffer = webrtc::I420Buffer::Create(width, height);
      libyuv::NV12ToI420(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(),
                         buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                         buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                         height);
      break;
    default: {
      const std::shared_ptr<IVideoFrame> i420 = frame.toI420();
      if (!i420 || i420->type() != VideoFrameType::I420) return std::nullopt;
      return ToWebRtcVideoFrame(*i420);
    }
  }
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

}  // namespace orvan::internal
