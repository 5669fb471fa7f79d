#include "streaming_manager/video_source_switch.h"

#include "rtc_base/logging.h"
#include "streaming/video_source.h"

namespace orvan::internal {

PushVideoSource PushKindOf(int32_t type) {
  switch (type) {
    case VIDEO_SOURCE_CAMERA: return PushVideoSource::CAMERA;
    case VIDEO_SOURCE_SCREEN: return PushVideoSource::SCREEN;
    case VIDEO_SOURCE_WINDOW: return PushVideoSource::WINDOW;
    case VIDEO_SOURCE_BITMAP: return PushVideoSource::BITMAP;
    case VIDEO_SOURCE_CUSTOM: return PushVideoSource::CUSTOM;
    default: return PushVideoSource::NONE;
  }
}

bool VideoSourceSwitch::refusesWhileUnderWay() const {
  if (!busy_.load()) return false;
  RTC_LOG(LS_WARNING) << prefix_ << ": Video source switch already in progress";
  return true;
}

int VideoSourceSwitch::run(PushVideoInput& video, const VideoSourceConfig& requested, const SwitchDefaults& defaults,
                           std::unique_lock<std::mutex>& lock, const std::function<bool()>& stillOpen,
                           VideoSourceConfig* installed) {
  if (busy_.exchange(true)) {
    RTC_LOG(LS_WARNING) << prefix_ << ": Video source switch already in progress";
    return 6;
  }
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
  } clear{busy_};
  RTC_LOG(LS_INFO) << prefix_ << ": Switching video source to " << VideoSourceTypeName(requested.type);

  VideoSourceConfig config = requested;
  if (config.fps < 1) config.fps = defaults.fps > 0 ? defaults.fps : kPushCameraFps;
  const PushVideoSource kind = PushKindOf(config.type);
  switch (kind) {
    case PushVideoSource::CUSTOM:
      video.useCustom();
      break;
    case PushVideoSource::BITMAP:
      // The configuration carries no pixels: only a picture given earlier
      // can come back, and without one the running source stays.
      if (video.resumeBitmap(config.fps) != 0) {
        RTC_LOG(LS_ERROR) << prefix_ << ": No still picture to switch to";
        return 1;
      }
      break;
    case PushVideoSource::CAMERA:
      if (config.width < 1 || config.height < 1) {
        config.width = kPushCameraWidth;
        config.height = kPushCameraHeight;
      }
      break;
    case PushVideoSource::SCREEN:
      if (config.width < 1 || config.height < 1) {
        config.width = defaults.width;
        config.height = defaults.height;
      }
      break;
    case PushVideoSource::WINDOW:
      if (config.windowHandle == nullptr) {
        RTC_LOG(LS_ERROR) << prefix_ << ": Invalid window handle";
        return 1;
      }
      // A window is captured at its own size unless a size is given.
      if (config.width < 1 || config.height < 1) config.width = config.height = 0;
      break;
    default:
      RTC_LOG(LS_ERROR) << prefix_ << ": Unknown video source type " << config.type;
      return 1;
  }
  if (kind == PushVideoSource::CAMERA || kind == PushVideoSource::SCREEN || kind == PushVideoSource::WINDOW) {
    int error = 0;
    std::unique_ptr<PendingVideoSource> pending = video.openSource(config, kind, &error);
    if (!pending) {
      RTC_LOG(LS_ERROR) << prefix_
                        << (error == -1 ? ": Failed to create new video source" : ": Failed to start new video source")
                        << " (" << VideoSourceTypeName(config.type) << "); the running source goes on";
      return 900;
    }
    // The old source feeds the push and the preview meanwhile.
    lock.unlock();
    if (!pending->waitFirstFrame(kFirstFrameWait)) {
      RTC_LOG(LS_WARNING) << prefix_ << ": Timeout waiting for first frame from new source";
    }
    lock.lock();
    if (!stillOpen()) {
      RTC_LOG(LS_WARNING) << prefix_ << ": Released during the video source switch";
      return 2;
    }
    video.install(std::move(pending));
  }
  *installed = config;
  RTC_LOG(LS_INFO) << prefix_ << ": Video source switch completed";
  return 0;
}

}  // namespace orvan::internal
