// What the account server takes as a device's cover: a whole baseline or
// progressive JFIF/EXIF-style JPEG, read marker by marker first, then decoded
// to its last pixel with libjpeg. Apps show the cover as an image, so bytes
// that only start like a JPEG, or whose tables or scans do not decode, are
// refused.
#pragma once

#include <string_view>

namespace orvan::internal {

// True when `bytes` is SOI, well-formed segments with one frame header, the
// tables its scans need, at least one scan with its entropy-coded data, and
// EOI as the last two bytes, and libjpeg decodes it without an error or a
// warning.
bool IsWholeJpeg(std::string_view bytes);

}  // namespace orvan::internal
