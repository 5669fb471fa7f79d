// The part the camera and desktop sources share: the life-cycle steps that do
// not depend on the capturer's kind, the configuration and the owner's
// callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "streaming/video_source.h"

namespace orvan::internal {

// Threads: as IVideoSource. The owner's callbacks are replaced and called
// under callbackMutex_; a state change is stored before its callback runs.
class CapturerVideoSource : public IVideoSource {
 public:
  bool isInitialized() const override;
  // Stops capture while running or paused, back to INITIALIZED; always 0.
  int32_t stop() override;
  // -1 unless running.
  int32_t pause() override;
  bool isRunning() const override;
  VideoSourceState getState() const override;
  VideoSourceConfig getConfig() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

 protected:
  // `tag` names the source in log lines; it must outlive the source.
  explicit CapturerVideoSource(const char* tag);

  // Stops the capturer, when there is one.
  virtual void stopCapturer() = 0;

  // Calls the state callback when `state` differs from the current one.
  void setState(VideoSourceState state);
  // FAILED, then the error callback.
  void reportError(VideoSourceError error, const std::string& message);

  const char* const tag_;
  VideoSourceConfig config_;
  mutable std::mutex callbackMutex_;
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;

 private:
  std::atomic<int32_t> state_{VIDEO_SOURCE_IDLE};
};

}  // namespace orvan::internal
