// An encoded frame taken from a publisher's receiver, on its way to the
// viewers' senders. It rides through libwebrtc's send path as the buffer of a
// video frame, so each viewer's encoder (PassThroughVideoEncoder) hands the
// publisher's bytes on unchanged: nothing is decoded or encoded again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

// The native buffer that carries a ForwardedFrame's delta frames. Immutable
// once built.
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

// The buffer that carries a key frame: typed as I420, so that a sender whose
// connection is not up yet keeps it as its pending frame and sends it once up
// (libwebrtc drops a native frame then, and the viewer would wait for the
// publisher's next key frame). Its pixels, should libwebrtc ever want them,
// are grey; cropping or scaling it keeps the frame, which is never scaled.
class KeyFrameBuffer : public webrtc::I420BufferInterface {
 public:
  explicit KeyFrameBuffer(std::shared_ptr<const ForwardedFrame> frame) : frame_(std::move(frame)) {}

  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  const uint8_t* DataY() const override { return grey().DataY(); }
  const uint8_t* DataU() const override { return grey().DataU(); }
  const uint8_t* DataV() const override { return grey().DataV(); }
  int StrideY() const override { return grey().StrideY(); }
  int StrideU() const override { return grey().StrideU(); }
  int StrideV() const override { return grey().StrideV(); }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int, int, int, int, int, int) override {
    return rtc::make_ref_counted<KeyFrameBuffer>(frame_);
  }

  const ForwardedFrame& frame() const { return *frame_; }

 private:
  const webrtc::I420Buffer& grey() const;

  std::shared_ptr<const ForwardedFrame> frame_;
  mutable std::once_flag greyOnce_;
  mutable rtc::scoped_refptr<webrtc::I420Buffer> grey_;
};

// The forwarded frame a video frame's buffer carries; null for any other.
const ForwardedFrame* ForwardedFrameIn(const webrtc::VideoFrameBuffer& buffer);

}  // namespace orvan::media
