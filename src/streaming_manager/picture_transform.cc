#include "streaming_manager/picture_transform.h"

#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "platform/i420_buffer_video_frame.h"
#include "rtc/video_frame_conversion.h"

namespace orvan::internal {
namespace {

webrtc::VideoRotation ToRotation(int degrees) {
  switch (degrees) {
    case 90: return webrtc::kVideoRotation_90;
    case 180: return webrtc::kVideoRotation_180;
    case 270: return webrtc::kVideoRotation_270;
    default: return webrtc::kVideoRotation_0;
  }
}

rtc::scoped_refptr<webrtc::I420Buffer> Mirrored(const webrtc::I420Buffer& in, bool horizontal, bool vertical) {
  const int w = in.width();
  const int h = in.height();
  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(w, h);
  if (horizontal && vertical) {
    libyuv::I420Rotate(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(),
                       out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(), out->MutableDataV(),
                       out->StrideV(), w, h, libyuv::kRotate180);
  } else if (horizontal) {
    libyuv::I420Mirror(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(),
                       out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(), out->MutableDataV(),
                       out->StrideV(), w, h);
  } else {
    // A negative height makes libyuv copy the rows bottom up.
    libyuv::I420Copy(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(), out->MutableDataY(),
                     out->StrideY(), out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(), w, -h);
  }
  return out;
}

}  // namespace

int NormalizedDegrees(int degrees) {
  const int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

std::shared_ptr<IVideoFrame> TransformPicture(const std::shared_ptr<IVideoFrame>& frame,
                                              const PictureTransform& transform) {
  if (!frame) return nullptr;
  const webrtc::VideoRotation rotation = ToRotation(NormalizedDegrees(transform.rotation));
  if (rotation == webrtc::kVideoRotation_0 && !transform.mirrorHorizontal && !transform.mirrorVertical) return frame;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = ToI420Buffer(*frame);
  if (!buffer) return nullptr;
  if (rotation != webrtc::kVideoRotation_0) buffer = webrtc::I420Buffer::Rotate(*buffer, rotation);
  if (transform.mirrorHorizontal || transform.mirrorVertical) {
    buffer = Mirrored(*buffer, transform.mirrorHorizontal, transform.mirrorVertical);
  }
  return CreateI420BufferVideoFrame(buffer, frame->timestampNs(), 0);
}

}  // namespace orvan::internal
