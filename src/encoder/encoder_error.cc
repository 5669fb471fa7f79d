#include <string>

#include "encoder/video_encoder_core.h"

namespace orvan::internal {

const char* EncoderErrorCategory::name() const noexcept { return "encoder"; }

std::string EncoderErrorCategory::message(int value) const {
  switch (static_cast<EncoderError>(value)) {
    case EncoderError::kSuccess: return "Success";
    case EncoderError::kNotInitialized: return "Encoder not initialized";
    case EncoderError::kInvalidParameter: return "Invalid parameter";
    case EncoderError::kOutOfMemory: return "Out of memory";
    case EncoderError::kHardwareError: return "Hardware error";
    case EncoderError::kUnsupportedFormat: return "Unsupported format";
    case EncoderError::kFrameDropped: return "Frame dropped";
    case EncoderError::kFallbackToSoftware: return "Fallback to software";
    case EncoderError::kNeedsReset: return "Encoder needs reset";
  }
  return "Unknown error";
}

const std::error_category& GetEncoderErrorCategory() {
  static const EncoderErrorCategory category;
  return category;
}

std::error_code MakeEncoderError(EncoderError error) {
  return std::error_code(static_cast<int>(error), GetEncoderErrorCategory());
}

}  // namespace orvan::internal
