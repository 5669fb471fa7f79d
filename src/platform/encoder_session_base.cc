#include "platform/encoder_session_base.h"

namespace orvan::internal {

EncoderSessionBase::EncoderSessionBase(int32_t width, int32_t height, uint32_t codecType,
                                       const SourceImageAttributes& attributes, CompressionOutputCallback callback)
    : width_(width),
      height_(height),
      codedWidth_(EvenSize(width)),
      codedHeight_(EvenSize(height)),
      codecType_(codecType),
      attributes_(attributes),
      settings_(codecType),
      output_(codecType, codedWidth_, codedHeight_, std::move(callback)),
      fullRange_(IsFullRange(attributes.pixelFormat)) {}

int EncoderSessionBase::copyUsingHardwareAcceleratedEncoder(bool& out) const {
  if (invalid_) return kSessionErrorInvalidSession;
  out = isHardware();
  return kSessionSuccess;
}

int EncoderSessionBase::prepareToEncodeFrames() {
  if (invalid_) return kSessionErrorInvalidSession;
  return isOpen() ? kSessionSuccess : openEncoder();
}

std::shared_ptr<PixelBufferPool> EncoderSessionBase::pixelBufferPool() { return invalid_ ? nullptr : pool_; }

void EncoderSessionBase::invalidate() {
  if (invalid_) return;
  invalid_ = true;
  closeEncoder();
  pool_.reset();
  output_.clear();
}

int EncoderSessionBase::readyFor(const PixelBuffer* image, MediaTime presentationTime) {
  if (invalid_) return kSessionErrorInvalidSession;
  if (image == nullptr || !presentationTime.valid()) return kSessionErrorParameter;
  if (IsFullRange(image->pixelFormat()) != fullRange_) {
    fullRange_ = !fullRange_;
    reopen_ = true;
  }
  if (reopen_ && isOpen()) {
    // The new encoder starts with a key frame carrying fresh parameter sets.
    completeFrames();
    closeEncoder();
  }
  return isOpen() ? kSessionSuccess : openEncoder();
}

void EncoderSessionBase::encoderOpened() {
  if (!pool_) {
    pool_ = PixelBufferPool::Create(attributes_.width > 0 ? attributes_.width : width_,
                                    attributes_.height > 0 ? attributes_.height : height_, attributes_.pixelFormat);
  }
  reopen_ = false;
}

}  // namespace orvan::internal
