// The published picture sizes a push accepts. Sources, publishers and
// encoders are given the configured sides as they are (the SDK's encoders
// make an odd side even themselves), so anything else is refused before it
// is stored.
#pragma once

#include <string>

namespace orvan::internal {

inline constexpr int kMinPictureSide = 2;
inline constexpr int kMaxPictureSide = 8192;

// Both sides in kMinPictureSide..kMaxPictureSide.
constexpr bool IsPictureSize(int width, int height) {
  return width >= kMinPictureSide && width <= kMaxPictureSide && height >= kMinPictureSide &&
         height <= kMaxPictureSide;
}

// A configured size: a picture size, or 0x0 for the source's own size.
constexpr bool IsConfiguredPictureSize(int width, int height) {
  return (width == 0 && height == 0) || IsPictureSize(width, height);
}

// The error text of a configured size that is refused.
inline std::string RefusedPictureSizeText(int width, int height) {
  return "Stream size " + std::to_string(width) + "x" + std::to_string(height) + " refused: 0x0 or sides of " +
         std::to_string(kMinPictureSide) + ".." + std::to_string(kMaxPictureSide);
}

// The error category (StreamingError::code) of such a refusal: the size is
// what the encoder would be given.
inline constexpr int kRefusedPictureSizeCategory = 3;

}  // namespace orvan::internal
