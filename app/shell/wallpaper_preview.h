// The small picture of the host's desktop background that the host uploads
// as its cover: a 256 x 144 JPEG of at most 5800 bytes. Main thread or any
// thread (no widgets used).
#pragma once

#include <optional>
#include <string>

#include "platform/process_runner.h"

namespace kestov {

inline constexpr int kPreviewWidth = 256;
inline constexpr int kPreviewHeight = 144;
inline constexpr size_t kPreviewMaxBytes = 5800;

// The desktop background's file, from the desktop's settings (GNOME's
// picture-uri, asked through `runner`); empty when there is none.
std::string WallpaperPath(IProcessRunner& runner);
// "<path>|<modification time in whole seconds>"; empty when the file is missing.
std::string WallpaperSignature(const std::string& path);
// The picture scaled to fill 256 x 144 (centred, cropped), orientation
// applied, as JPEG at quality 80, 70 ... 20: the first that fits in 5800 bytes;
// nullopt when none fits or the file is no picture.
std::optional<std::string> WallpaperThumbnailJpeg(const std::string& path);

}  // namespace kestov
