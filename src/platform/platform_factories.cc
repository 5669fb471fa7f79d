#include "platform/platform_factories.h"

#include <cstdlib>

#include "internal/webrtc_compat.h"
#include "platform/audio_device_stub.h"
#include "platform/camera_capturer.h"
#include "platform/fake_camera_backend.h"
#include "platform/linux/v4l2_camera_backend.h"
#include "platform/linux/x11_desktop_capturer.h"
#include "platform/video_renderer_choice.h"

namespace orvan {
namespace {

// One back-end per process, so that every capturer sees the same cameras
// (and the same fake ones).
std::shared_ptr<internal::ICameraBackend> CameraBackend() {
  static const std::shared_ptr<internal::ICameraBackend> backend = []() -> std::shared_ptr<internal::ICameraBackend> {
    if (const char* fake = std::getenv(kFakeCamerasEnvironmentVariable)) {
      std::string error;
      auto cameras = internal::FakeCameraBackend::FromDescription(fake, &error);
      if (!cameras) RTC_LOG(LS_ERROR) << kFakeCamerasEnvironmentVariable << ": " << error;
      return cameras;
    }
    auto v4l2 = std::make_shared<internal::V4l2CameraBackend>();
    v4l2->watchHotplug([] { RTC_LOG(LS_INFO) << "Camera list changed (a video device came or went)"; });
    return v4l2;
  }();
  return backend;
}

}  // namespace

std::vector<CameraInfo> listPlatformCameras() {
  std::shared_ptr<internal::ICameraBackend> backend = CameraBackend();
  return backend ? backend->cameras() : std::vector<CameraInfo>{};
}

std::unique_ptr<IVideoCapturer> createPlatformVideoCapturer() {
  std::shared_ptr<internal::ICameraBackend> backend = CameraBackend();
  if (!backend) return nullptr;
  return std::make_unique<internal::CameraCapturer>(std::move(backend));
}

std::unique_ptr<IVideoRenderer> createPlatformVideoRenderer() { return createPreferredVideoRenderer(); }

// The X server named by $DISPLAY; none without one.
std::unique_ptr<IDesktopCapturer> createPlatformDesktopCapturer() {
  return internal::X11DesktopCapturer::Create("");
}

// Real audio runs through the SDK's own audio device modules; the engine keeps
// this placeholder beside them.
std::unique_ptr<IAudioDevice> createPlatformAudioDevice() {
  return std::make_unique<AudioDeviceStub>();
}

}  // namespace orvan
