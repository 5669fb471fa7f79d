// What the account server takes as a device's cover: a whole baseline or
// progressive JFIF/EXIF-style JPEG, read marker by marker as a decoder would
// (no pixels are decoded: the server links no image library). Apps show the
// cover as an image, so bytes that only start like a JPEG are refused.
#pragma once

#include <string_view>

namespace orvan::internal {

// True when `bytes` is SOI, well-formed segments with one frame header, the
// tables its scans need, at least one scan with its entropy-coded data, and
// EOI as the last two bytes.
bool IsWholeJpeg(std::string_view bytes);

}  // namespace orvan::internal
