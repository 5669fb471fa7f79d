// An encoded frame taken from a publisher's receiver, on its way to the
// viewers' senders. It rides through libwebrtc's send path as the buffer of a
// video frame, so each viewer's encoder (PassThroughVideoEncoder) hands the
// publisher's bytes on unchanged: nothing is decoded or encoded again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_codec_type.h"
#include "api/video/video_frame_buffer.h"

namespace orvan::media {

// Asks the publisher of a stream for a key frame. Free-threaded.
class IKeyFrameRequester {
 public:
  virtual ~IKeyFrameRequester() = default;
  virtual void requestKeyFrame() = 0;
};

struct ForwardedFrame {
  // As received: scrambled payloads stay scrambled. One buffer for every
  // viewer: their packetizers only read it.
  rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> data;
  // The codec the publisher sent it in; a viewer gets it only in the same one.
  webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
  bool keyFrame = false;
  int width = 0;
  int height = 0;
  // Counts the frames of one publisher's video; a gap tells a viewer's
  // encoder that it missed one and must wait for the next key frame.
  uint64_t sequence = 0;
  // Which publisher the frame came from (a slot may be rebound).
  const void* origin = nullptr;
  std::shared_ptr<IKeyFrameRequester> keyFrames;
};

// The native buffer that carries a ForwardedFrame. Immutable once built.
class ForwardedFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit ForwardedFrameBuffer(std::shared_ptr<const ForwardedFrame> frame) : frame_(std::move(frame)) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  // Only reached when libwebrtc wants pixels (a black frame, a scaler): a
  // grey picture, never the payload read as pixels.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    auto grey = webrtc::I420Buffer::Create(frame_->width, frame_->height);
    webrtc::I420Buffer::SetBlack(grey.get());
    return grey;
  }

  const ForwardedFrame& frame() const { return *frame_; }

 private:
  std::shared_ptr<const ForwardedFrame> frame_;
};

}  // namespace orvan::media
