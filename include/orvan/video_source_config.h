// The description of a video source: a camera, a screen, a window, the
// application's still picture or its own frames. The streaming manager's
// switchVideoSource takes one.
#ifndef ORVAN_VIDEO_SOURCE_CONFIG_H_
#define ORVAN_VIDEO_SOURCE_CONFIG_H_

#include <cstdint>
#include <string>

namespace orvan {

enum VideoSourceType : int32_t {
  VIDEO_SOURCE_CAMERA = 0,
  VIDEO_SOURCE_SCREEN = 1,
  VIDEO_SOURCE_WINDOW = 2,
  // The application's last still picture (setBitmapAsVideoSource).
  VIDEO_SOURCE_BITMAP = 3,
  // Frames the application hands to pushVideoFrame.
  VIDEO_SOURCE_CUSTOM = 4,
};

struct VideoSourceConfig {
  int32_t type = VIDEO_SOURCE_CAMERA;
  int32_t cameraFacing = 0;  // 0 front, 1 back
  std::string cameraDeviceId;  // empty: follow the camera selection
  int32_t screenId = 0;
  int64_t reserved1 = 0;  // carried, not read
  void* windowHandle = nullptr;
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  bool captureCursor = true;
  bool cursorFlag = true;  // copied into the desktop capture configuration
  // Capture region, in force when regionWidth and regionHeight are both at
  // least 1.
  int32_t regionX = 0;
  int32_t regionY = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
  std::string text;  // carried, not read
  int64_t reserved2 = 0;
  int64_t reserved3 = 0;
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_SOURCE_CONFIG_H_
