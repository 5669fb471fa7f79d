// Where the engine draws local and remote video.
#ifndef ORVAN_VIDEO_RENDERER_H_
#define ORVAN_VIDEO_RENDERER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/video_frame.h"

namespace orvan {

// 0 fit: the whole picture visible, letter- or pillar-boxed, aspect kept.
// 1 fill: the view covered, the picture cropped, aspect kept.
// Renderers treat any other value as fit.
enum class VideoScaleMode : int32_t {
  Fit = 0,
  Fill = 1,
};

// The native view a renderer draws into on X11: a window of the application
// and the Xlib connection (Display*) it was created on. The renderer copies
// both at initialize(); the structure need not outlive that call.
struct NativeX11View {
  void* display = nullptr;
  unsigned long window = 0;
};

// Anything that consumes video frames.
class IVideoFrameSink {
 public:
  virtual ~IVideoFrameSink() = default;

  virtual void onFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;
  virtual std::string sinkName() const = 0;
  virtual bool isReady() const = 0;
};

// Draws frames into a native view. A renderer is shared between the
// application and the engine (std::shared_ptr); the engine holds it only
// while it is attached. renderFrame, clear and the setters may be called from
// any thread and never wait for drawing; initialize and release are
// serialised by the renderer itself.
class IVideoRenderer : public IVideoFrameSink {
 public:
  ~IVideoRenderer() override = default;

  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "VideoRenderer"; }
  bool isReady() const override { return isInitialized(); }

  // The Direct3D 11 device of a Windows renderer; null everywhere else.
  virtual void* sharedD3D11Device() const { return nullptr; }

  // Binds the renderer to a native view (on X11 a NativeX11View*).
  // 0 on success (also when already bound), negative on failure; on failure
  // the renderer holds nothing.
  virtual int initialize(void* nativeWindow) = 0;
  // Unbinds and frees the platform resources; renderFrame refuses frames
  // until the next initialize.
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;

  // 0 accepted (drawn later; a newer frame replaces an undrawn one), -1 refused.
  virtual int renderFrame(const std::shared_ptr<IVideoFrame>& frame) = 0;

  // Horizontal mirroring; applies from the next drawn frame.
  virtual void setMirror(bool mirror) = 0;
  virtual bool isMirror() const = 0;
  virtual void setScaleMode(VideoScaleMode mode) = 0;
  virtual VideoScaleMode getScaleMode() const = 0;
  // Clockwise degrees added to each frame's own rotation.
  virtual void setRotation(int degrees) = 0;
  virtual int getRotation() const = 0;

  // Shows black; the size of the last frame is kept.
  virtual void clear() = 0;
  // Called once, on the main queue, with the frame's width and height after
  // the next frame is shown; setting it again re-arms it.
  virtual void setFirstFrameCallback(std::function<void(int width, int height)> callback) = 0;
  // Frames handed to the display so far.
  virtual int64_t presentedFrameCount() const = 0;
  // Size of the last frame drawn, before rotation.
  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
};

}  // namespace orvan

#endif  // ORVAN_VIDEO_RENDERER_H_
