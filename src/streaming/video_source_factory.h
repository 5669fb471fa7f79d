// Makes video sources from their configuration.
#pragma once

#include <memory>

#include "streaming/video_source.h"

namespace orvan {

class VideoSourceFactory {
 public:
  // SCREEN or WINDOW: a desktop source; CAMERA: a camera source; initialized
  // with `config`. Null for BITMAP, unknown types, or when initialize fails.
  static std::unique_ptr<IVideoSource> create(const VideoSourceConfig& config);
  // New, uninitialized sources of one kind.
  static std::unique_ptr<IVideoSource> createCameraSource();
  static std::unique_ptr<IVideoSource> createDesktopSource();
  // Not built: always null.
  static std::unique_ptr<IVideoSource> createBitmapSource();
};

}  // namespace orvan
