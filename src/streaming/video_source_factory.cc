#include "streaming/video_source_factory.h"

#include "rtc_base/logging.h"
#include "streaming/video_source_camera.h"
#include "streaming/video_source_desktop.h"

namespace orvan {

const char* VideoSourceTypeName(int32_t type) {
  switch (type) {
    case VIDEO_SOURCE_CAMERA: return "CAMERA";
    case VIDEO_SOURCE_SCREEN: return "SCREEN";
    case VIDEO_SOURCE_WINDOW: return "WINDOW";
    case VIDEO_SOURCE_BITMAP: return "BITMAP";
    case VIDEO_SOURCE_CUSTOM: return "CUSTOM";
    default: return "UNKNOWN";
  }
}

const char* VideoSourceStateName(int32_t state) {
  switch (state) {
    case VIDEO_SOURCE_IDLE: return "IDLE";
    case VIDEO_SOURCE_INITIALIZED: return "INITIALIZED";
    case VIDEO_SOURCE_RUNNING: return "RUNNING";
    case VIDEO_SOURCE_PAUSED: return "PAUSED";
    case VIDEO_SOURCE_FAILED: return "FAILED";
    default: return "UNKNOWN";
  }
}

std::unique_ptr<IVideoSource> VideoSourceFactory::create(const VideoSourceConfig& config) {
  std::unique_ptr<IVideoSource> source;
  switch (config.type) {
    case VIDEO_SOURCE_SCREEN:
    case VIDEO_SOURCE_WINDOW:
      source = createDesktopSource();
      break;
    case VIDEO_SOURCE_CAMERA:
      source = createCameraSource();
      break;
    case VIDEO_SOURCE_BITMAP:
      return createBitmapSource();
    default:
      RTC_LOG(LS_ERROR) << "Unknown video source type: " << config.type;
      return nullptr;
  }
  if (!source) return nullptr;
  if (source->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize video source";
    return nullptr;
  }
  return source;
}

std::unique_ptr<IVideoSource> VideoSourceFactory::createCameraSource() {
  return std::make_unique<internal::CameraVideoSource>();
}

std::unique_ptr<IVideoSource> VideoSourceFactory::createDesktopSource() {
  return std::make_unique<internal::DesktopVideoSource>();
}

std::unique_ptr<IVideoSource> VideoSourceFactory::createBitmapSource() {
  RTC_LOG(LS_WARNING) << "Bitmap video source not yet implemented";
  return nullptr;
}

}  // namespace orvan
