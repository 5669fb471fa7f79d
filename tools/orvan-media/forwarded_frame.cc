#include "forwarded_frame.h"

namespace orvan::media {

const webrtc::I420Buffer& KeyFrameBuffer::grey() const {
  std::call_once(greyOnce_, [this] {
    grey_ = webrtc::I420Buffer::Create(frame_->width, frame_->height);
    webrtc::I420Buffer::SetBlack(grey_.get());
  });
  return *grey_;
}

const ForwardedFrame* ForwardedFrameIn(const webrtc::VideoFrameBuffer& buffer) {
  if (buffer.type() == webrtc::VideoFrameBuffer::Type::kNative) {
    const auto* forwarded = dynamic_cast<const ForwardedFrameBuffer*>(&buffer);
    return forwarded != nullptr ? &forwarded->frame() : nullptr;
  }
  const auto* key = dynamic_cast<const KeyFrameBuffer*>(&buffer);
  return key != nullptr ? &key->frame() : nullptr;
}

}  // namespace orvan::media
