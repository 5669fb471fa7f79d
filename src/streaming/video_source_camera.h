// The camera as a video source.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/video_capturer.h"
#include "streaming/capturer_video_source.h"

namespace orvan::internal {

// A source over one camera capturer, made at initialize and destroyed at
// release. Camera errors (codes 1 to 4) reach the owner as 6.
class CameraVideoSource : public CapturerVideoSource {
 public:
  using CapturerMaker = std::function<std::unique_ptr<IVideoCapturer>()>;

  // `makeCapturer` empty: the platform's (createPlatformVideoCapturer).
  explicit CameraVideoSource(CapturerMaker makeCapturer = {});
  ~CameraVideoSource() override;

  int32_t initialize(const VideoSourceConfig& config) override;
  // The callbacks stay set.
  void release() override;
  int32_t start() override;
  int32_t resume() override;
  VideoSourceType getType() const override { return VIDEO_SOURCE_CAMERA; }
  int32_t updateConfig(const VideoSourceConfig& config) override;
  int32_t getWidth() const override;
  int32_t getHeight() const override;
  int32_t getFps() const override;

  // The capturer's answer, or -1 without one; on 0 the facing is kept.
  int32_t switchCamera();
  int32_t getCurrentFacing() const;
  std::vector<CameraInfo> getAvailableCameras() const;

 private:
  void stopCapturer() override;
  bool capturerReady() const;
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onError(int32_t code, const std::string& message);
  CaptureConfig captureConfigOf(const VideoSourceConfig& config) const;

  CapturerMaker makeCapturer_;
  std::unique_ptr<IVideoCapturer> capturer_;
};

}  // namespace orvan::internal
