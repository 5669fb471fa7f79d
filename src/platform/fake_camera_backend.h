// Cameras of our own for machines without one (tests, CI, demos): V4L2-shaped
// devices with listed sizes and frame-rate ranges, fed by a test pattern or a
// file of raw I420 pictures, that can be unplugged, be busy or be refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_device.h"

namespace orvan::internal {

struct FakeCameraSpec {
  std::string id;
  std::string name;
  std::vector<CameraMode> modes;
  bool isDefault = false;
  // Raw I420 pictures of the configured size, played in a loop; empty: the
  // test pattern.
  std::string file;
  // What opening answers (a CameraErrorCode; 0 opens).
  int32_t openError = 0;
};

// Free-threaded. The first camera listed is the default unless one is marked.
class FakeCameraBackend : public ICameraBackend {
 public:
  // Cameras separated by ';', fields by '|':
  //   id|name|WxH,WxH...|min-max[|pattern or file:PATH[|busy or denied]]
  // e.g. "cam0|Fake Camera|1280x720,640x360|15-30". Null with `error` set
  // for malformed text.
  FakeCameraBackend();
  ~FakeCameraBackend() override;

  static std::shared_ptr<FakeCameraBackend> FromDescription(const std::string& text, std::string* error);

  void addCamera(FakeCameraSpec spec);
  // Unplugs it: an open device that streams reports the loss.
  void removeCamera(const std::string& id);
  void setOpenError(const std::string& id, int32_t code);
  // Frames delivered by all devices so far.
  int64_t framesDelivered() const;

  std::vector<CameraInfo> cameras() const override;
  std::unique_ptr<ICameraDevice> open(const std::string& id, int32_t* error, std::string* message) override;

 private:
  class Device;
  struct Shared;

  std::shared_ptr<Shared> shared_;
};

// The fake cameras' picture: smooth gradients with a light block in the top
// left quarter, the same for every frame. Tests compare screens against it.
void FillCameraTestPattern(uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v, int strideV, int width,
                           int height);

}  // namespace orvan::internal
