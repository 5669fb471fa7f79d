// What the camera capturer needs of a camera back-end (V4L2, or the fake
// cameras tests and machines without a camera use).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvan/video_frame.h"
#include "platform/camera_format_choice.h"
#include "platform/video_capturer.h"

namespace orvan::internal {

// One picture size a camera offers and its frame-rate ranges.
struct CameraMode {
  CameraSize size;
  std::vector<FrameRateRange> rates;
};

// An opened camera. Threads: the owner calls from one thread at a time;
// frames and the loss report arrive on the device's own thread.
class ICameraDevice {
 public:
  using FrameSink = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  // The device went away while streaming (a CameraErrorCode and a message).
  using LostSink = std::function<void(int32_t code, const std::string& message)>;

  virtual ~ICameraDevice() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& name() const = 0;
  // Sizes in the device's order, each with its rates.
  virtual std::vector<CameraMode> modes() const = 0;
  // Picture size and rate for the next start (or at once while streaming
  // for a rate change); 0, or a CameraErrorCode with `message` set.
  virtual int32_t configure(CameraSize size, double fps, std::string* message) = 0;
  // 0, or a CameraErrorCode with `message` set.
  virtual int32_t start(FrameSink frames, LostSink lost, std::string* message) = 0;
  // Returns once no frame is being delivered any more.
  virtual void stop() = 0;
};

// The cameras of one kind. Free-threaded.
class ICameraBackend {
 public:
  virtual ~ICameraBackend() = default;
  // The cameras present now, the default one marked.
  virtual std::vector<CameraInfo> cameras() const = 0;
  // Null with `error` (a CameraErrorCode) and `message` set when the camera
  // cannot be opened.
  virtual std::unique_ptr<ICameraDevice> open(const std::string& id, int32_t* error, std::string* message) = 0;
};

}  // namespace orvan::internal
