// A screen or a window as a video source, over a desktop capturer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop_capturer.h"
#include "streaming/video_source.h"

namespace orvan::internal {

// Threads: as IVideoSource. Frames reach the frame callback, then the frame
// observer, on the capturer's thread under the source's lock.
class DesktopVideoSource : public IVideoSource {
 public:
  using CapturerMaker = std::function<std::unique_ptr<IDesktopCapturer>()>;

  // The platform's desktop capturer is made at initialize.
  DesktopVideoSource();
  // Capturers come from `makeCapturer` instead (a pattern capturer in tests).
  explicit DesktopVideoSource(CapturerMaker makeCapturer);
  ~DesktopVideoSource() override;

  int32_t initialize(const VideoSourceConfig& config) override;
  void release() override;
  bool isInitialized() const override;
  int32_t start() override;
  int32_t stop() override;
  int32_t pause() override;
  int32_t resume() override;
  bool isRunning() const override;
  VideoSourceType getType() const override;
  VideoSourceState getState() const override;
  VideoSourceConfig getConfig() const override;
  int32_t updateConfig(const VideoSourceConfig& config) override;
  int32_t getWidth() const override;
  int32_t getHeight() const override;
  int32_t getFps() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

  int32_t selectScreen(int32_t screenId);
  int32_t selectWindow(void* handle);
  std::vector<ScreenInfo> getAvailableScreens();
  std::vector<WindowInfo> getAvailableWindows(bool includeMinimized);
  // A second consumer of every frame, called after the frame callback.
  void setFrameObserver(FrameCallback observer);
  // Largest output size; passed on to the capturer.
  void setOutputSize(int32_t width, int32_t height);

 private:
  void setState(VideoSourceState state);
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onError(VideoSourceError error, const std::string& message);
  void attachToCapturer();
  void destroyCapturer();

  CapturerMaker makeCapturer_;
  std::unique_ptr<IDesktopCapturer> capturer_;
  VideoSourceConfig config_;
  int32_t desktopKind_ = VIDEO_SOURCE_SCREEN;
  int32_t outputWidth_ = 0;
  int32_t outputHeight_ = 0;
  std::atomic<int32_t> state_{VIDEO_SOURCE_IDLE};

  std::mutex callbackMutex_;
  FrameCallback frameCallback_;
  FrameCallback frameObserver_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
  uint32_t deliveredFrames_ = 0;  // guarded by callbackMutex_
};

}  // namespace orvan::internal
