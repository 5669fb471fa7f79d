// The camera as a video source.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/video_capturer.h"
#include "streaming/video_source.h"

namespace orvan::internal {

// A source over one camera capturer, made at initialize and destroyed at
// release. Camera errors (codes 1 to 4) reach the owner as 6.
class CameraVideoSource : public IVideoSource {
 public:
  using CapturerMaker = std::function<std::unique_ptr<IVideoCapturer>()>;

  // `makeCapturer` empty: the platform's (createPlatformVideoCapturer).
  explicit CameraVideoSource(CapturerMaker makeCapturer = {});
  ~CameraVideoSource() override;

  int32_t initialize(const VideoSourceConfig& config) override;
  // The callbacks stay set.
  void release() override;
  bool isInitialized() const override;
  int32_t start() override;
  int32_t stop() override;
  int32_t pause() override;
  int32_t resume() override;
  bool isRunning() const override;
  VideoSourceType getType() const override { return VIDEO_SOURCE_CAMERA; }
  VideoSourceState getState() const override;
  VideoSourceConfig getConfig() const override;
  int32_t updateConfig(const VideoSourceConfig& config) override;
  int32_t getWidth() const override;
  int32_t getHeight() const override;
  int32_t getFps() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

  // The capturer's answer, or -1 without one; on 0 the facing is kept.
  int32_t switchCamera();
  int32_t getCurrentFacing() const;
  std::vector<CameraInfo> getAvailableCameras() const;

 private:
  void setState(VideoSourceState state);
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onError(int32_t code, const std::string& message);
  CaptureConfig captureConfigOf(const VideoSourceConfig& config) const;

  CapturerMaker makeCapturer_;
  std::unique_ptr<IVideoCapturer> capturer_;
  VideoSourceConfig config_;
  std::atomic<int32_t> state_{static_cast<int32_t>(VIDEO_SOURCE_IDLE)};
  mutable std::mutex mutex_;  // the three callbacks
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
};

}  // namespace orvan::internal
