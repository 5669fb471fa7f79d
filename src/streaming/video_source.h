// A camera, a screen or a window as one video source with one life cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/video_frame.h"
#include "orvan/video_source_config.h"
#include "platform/video_source_error.h"

namespace orvan {

enum VideoSourceState : int32_t {
  VIDEO_SOURCE_IDLE = 0,         // not initialized (again after release)
  VIDEO_SOURCE_INITIALIZED = 1,  // capturer ready, not capturing
  VIDEO_SOURCE_RUNNING = 2,
  VIDEO_SOURCE_PAUSED = 3,  // capture stopped by pause, can be resumed
  VIDEO_SOURCE_FAILED = 4,  // a start failed or the capturer reported an error
};

// "CAMERA", "SCREEN", ... as log lines print them; "UNKNOWN" otherwise.
const char* VideoSourceTypeName(int32_t type);
// "IDLE", "INITIALIZED", ...; "UNKNOWN" otherwise.
const char* VideoSourceStateName(int32_t state);

// IDLE -> initialize -> INITIALIZED -> start -> RUNNING <-> (pause/resume)
// PAUSED; stop goes back to INITIALIZED; a failed start or a capturer error
// gives FAILED, which only release (back to IDLE) leaves.
//
// Threads: the owner calls the operations from one thread at a time. Frames
// arrive on the capturer's thread and errors on its error thread; the
// callbacks run under the source's lock, so they must not call its setters.
class IVideoSource {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using ErrorCallback = std::function<void(VideoSourceError error, const std::string& message)>;
  using StateCallback = std::function<void(VideoSourceState state)>;

  // Destroying releases.
  virtual ~IVideoSource() = default;

  // 0 success, negative failure.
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
