// The engine's screen sharing: one desktop capturer for the whole engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvan/interactive_engine.h"
#include "platform/desktop_capturer.h"

namespace orvan {

// Starts and stops the engine's desktop capturer, routes every captured
// frame (capture interceptor, GROUP publishers, the screen's own track or
// the camera track), keeps the capture geometry the host maps remote input
// with, and holds the capture and render interceptors.
//
// Threads: start and stop post their work to "engine_ctrl"; the ...OnCtrl
// methods, pauseCapturer, applyEncoderConfig and refreshTrackSources run
// there; releaseCapturer runs on the releasing thread once "engine_ctrl" is
// drained. Frames are routed on the capturer's thread reading only atomics
// and atomically swapped pointers; the interceptors and geometry are
// free-threaded.
class IScreenShare {
 public:
  virtual ~IScreenShare() = default;

  // Queues a start (or a restart with a new capturer); the outcome arrives
  // as onScreenShareStarted or onError.
  virtual void startScreenCapture(int32_t screenId, const DesktopCaptureConfig& config) = 0;
  // Queues a stop; a stop while idle does nothing.
  virtual void stopScreenCapture(int32_t screenId) = 0;
  virtual void startScreenCaptureOnCtrl(int32_t screenId, const DesktopCaptureConfig& config) = 0;
  virtual void stopScreenCaptureOnCtrl(int32_t screenId) = 0;
  // The last session left: capture pauses, the capturer stays.
  virtual void pauseCapturer() = 0;
  // Engine release: capture ends without an event.
  virtual void releaseCapturer() = 0;
  // A new encoder configuration for a running capturer (no at-least-1 checks).
  virtual void applyEncoderConfig(int32_t width, int32_t height, int32_t fps) = 0;
  // The WebRTC stack was built or released: the frame route picks up its
  // track sources (or drops them).
  virtual void refreshTrackSources() = 0;

  // The connection that owns the share: "default" while sharing, else empty.
  virtual std::string owner() const = 0;
  virtual CaptureGeometry captureGeometry() const = 0;
  // A throw-away capturer's list; works without a running capture.
  virtual std::vector<ScreenInfo> availableScreens() const = 0;

  virtual void setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) = 0;
  virtual void setRenderFrameInterceptor(RenderFrameInterceptor interceptor) = 0;
  // The capture interceptor's non-null result, else `frame` (screen and camera).
  virtual std::shared_ptr<IVideoFrame> interceptCapturedFrame(
      const std::shared_ptr<IVideoFrame>& frame) const = 0;
  // Whether a decoded remote camera frame is also drawn: the render
  // interceptor's answer, true without one.
  virtual bool onRemoteVideoFrame(const std::string& userId,
                                  const std::shared_ptr<IVideoFrame>& frame) const = 0;
};

}  // namespace orvan
