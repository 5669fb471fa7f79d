// The cameras of this machine through V4L2 (libv4l2, which also decodes
// MJPEG and other compressed formats into the I420 pictures we ask for).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera_device.h"

namespace orvan::internal {

// Free-threaded. Cameras are the /dev/video* nodes that offer video capture
// with streaming; the device path is the camera id and the first camera is
// the default.
class V4l2CameraBackend : public ICameraBackend {
 public:
  // `devDirectory` is where device nodes appear (/dev; tests give another).
  explicit V4l2CameraBackend(std::string devDirectory = "/dev");
  ~V4l2CameraBackend() override;

  std::vector<CameraInfo> cameras() const override;
  // Errors: DEVICE_BUSY (EBUSY), PERMISSION_DENIED (EACCES, EPERM),
  // DEVICE_LOST (no such node), CAPTURE_FAILED (not a V4L2 capture device,
  // anything else).
  std::unique_ptr<ICameraDevice> open(const std::string& id, int32_t* error, std::string* message) override;

  // Calls `changed` (on a thread of its own) whenever a video node appears
  // or goes, until the backend is destroyed; inotify on the device
  // directory. False when the directory cannot be watched.
  bool watchHotplug(std::function<void()> changed);

 private:
  class Device;
  class Watch;

  const std::string devDirectory_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace orvan::internal
