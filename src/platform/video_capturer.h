// Camera (and screen) capture as the SDK sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/video_frame.h"

namespace orvan {

enum CameraFacing : int32_t {
  CAMERA_FACING_FRONT = 0,
  CAMERA_FACING_BACK = 1,
};

enum CameraErrorCode : int32_t {
  CAMERA_ERROR_NONE = 0,
  CAMERA_ERROR_CAPTURE_FAILED = 1,
  CAMERA_ERROR_DEVICE_BUSY = 2,
  CAMERA_ERROR_PERMISSION_DENIED = 3,
  CAMERA_ERROR_DEVICE_LOST = 4,
};

struct CaptureConfig {
  int32_t width = 1280;  // below 1: the largest the device offers
  int32_t height = 720;
  int32_t fps = 30;  // below 1: 30
  int32_t facing = CAMERA_FACING_FRONT;
  std::string deviceId;  // empty: follow the process-wide camera selection
};

struct CameraInfo {
  std::string deviceId;
  std::string name;
  int32_t facing = CAMERA_FACING_FRONT;
  bool isDefault = false;
};

// One capture device. The owner calls the operations from its own threads;
// frames arrive on the capturer's delivery thread and errors on its control
// thread, so both callbacks must be thread-safe and must not call the
// capturer's setters.
class IVideoCapturer {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using ErrorCallback = std::function<void(int32_t code, const std::string& message)>;

  virtual ~IVideoCapturer() = default;

  // 0 success, -1 failure.
  virtual int32_t initialize(const CaptureConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // 0 or -1.
  virtual int32_t startCapture() = 0;
  virtual int32_t stopCapture() = 0;
  virtual bool isCapturing() const = 0;
  virtual int32_t switchCamera() = 0;
  virtual int32_t getCurrentFacing() const = 0;
  virtual int32_t updateConfig(const CaptureConfig& config) = 0;
  virtual CaptureConfig getConfig() const = 0;
  // An empty callback detaches.
  virtual void setFrameCallback(FrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  // A CameraErrorCode.
  virtual int32_t lastError() const = 0;
  virtual std::vector<CameraInfo> getAvailableCameras() const = 0;
};

}  // namespace orvan
