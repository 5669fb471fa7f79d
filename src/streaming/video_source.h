// The uniform front of a capture device for the publishing side of the SDK:
// one configuration record, a five-state life cycle and three callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/video_frame.h"
#include "platform/video_capturer.h"

namespace orvan {

enum class VideoSourceType : int32_t { CAMERA = 0, SCREEN = 1, WINDOW = 2, BITMAP = 3 };

enum class VideoSourceState : int32_t { IDLE = 0, INITIALIZED = 1, RUNNING = 2, PAUSED = 3, FAILED = 4 };

// The values the sources produce: 1 and 3 for the capturer's -1 and -2,
// 6 for every other capturer failure.
enum class VideoSourceError : int32_t {
  NONE = 0,
  GENERIC = 1,
  UNSUPPORTED = 3,
  CAPTURE_FAILED = 6,
};

struct VideoSourceConfig {
  VideoSourceType type = VideoSourceType::CAMERA;
  int32_t cameraFacing = CAMERA_FACING_FRONT;
  std::string cameraDeviceId;  // empty: follow the camera selection
  int32_t screenId = 0;
  int64_t reserved0 = 0;
  void* windowHandle = nullptr;
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  bool captureCursor = true;
  bool cursorFlag = true;
  int32_t regionX = 0;
  int32_t regionY = 0;
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
  std::string text;
  int64_t reserved1 = 0;
  int64_t reserved2 = 0;
};

// "IDLE", "INITIALIZED" ... or "UNKNOWN".
const char* VideoSourceStateName(VideoSourceState state);
// "CAMERA", "SCREEN" ... or "UNKNOWN".
const char* VideoSourceTypeName(VideoSourceType type);

// Threads: the owner calls from its own thread; frames arrive on the
// capturer's delivery thread and errors on its control thread. The callbacks
// run under the source's lock and must not call its setters.
class IVideoSource {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using ErrorCallback = std::function<void(VideoSourceError error, const std::string& message)>;
  using StateCallback = std::function<void(VideoSourceState state)>;

  // Implementations release in their destructor.
  virtual ~IVideoSource() = default;

  // 0, or negative.
  virtual int32_t initialize(const VideoSourceConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int32_t start() = 0;
  virtual int32_t stop() = 0;
  virtual int32_t pause() = 0;
  virtual int32_t resume() = 0;
  virtual bool isRunning() const = 0;
  virtual VideoSourceType getType() const = 0;
  virtual VideoSourceState getState() const = 0;
  virtual VideoSourceConfig getConfig() const = 0;
  virtual int32_t updateConfig(const VideoSourceConfig& config) = 0;
  virtual int32_t getWidth() const = 0;
  virtual int32_t getHeight() const = 0;
  virtual int32_t getFps() const = 0;
  virtual void setFrameCallback(FrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  virtual void setStateCallback(StateCallback callback) = 0;
};

}  // namespace orvan
