// What the X11 renderers share: a latest-frame latch of depth one, a render
// thread that owns the drawing target, the first-frame callback and the
// geometry settings. Subclasses only bind a view and draw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvan/video_renderer.h"

namespace orvan {
namespace internal {

class Executor;

// Frames are latched, never queued: at most one undrawn frame is held and a
// newer frame replaces it. Besides IVideoRenderer's contract: initialize and
// release may block until the render thread has done their part.
class LatchedVideoRenderer : public IVideoRenderer {
 public:
  ~LatchedVideoRenderer() override;
  LatchedVideoRenderer(const LatchedVideoRenderer&) = delete;
  LatchedVideoRenderer& operator=(const LatchedVideoRenderer&) = delete;

  // initialize codes: 0, -1 null view, -2 this kind of renderer cannot work
  // in this process, or what bindView answers.
  int initialize(void* nativeWindow) final;
  void release() final;
  bool isInitialized() const final;
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) final;
  void setMirror(bool mirror) final;
  bool isMirror() const final;
  void setScaleMode(VideoScaleMode mode) final;
  VideoScaleMode getScaleMode() const final;
  void setRotation(int degrees) final;
  int getRotation() const final;
  void clear() final;
  void setFirstFrameCallback(std::function<void(int width, int height)> callback) final;
  int64_t presentedFrameCount() const final;
  int getWidth() const final;
  int getHeight() const final;

  // The view is taken from the stream that fed it: forgets a frame not yet
  // drawn and, unless called on the render thread, waits for a draw under
  // way, so that no frame given before the call is presented after it
  // returns. The picture on screen stays.
  void dropUndrawnFrames();
  // Frames replaced by a newer one before they were drawn.
  int64_t supersededFrameCount() const;
  // Frames dropped because the window was gone or they could not be drawn.
  int64_t failedFrameCount() const;
  // The child window drawn into; 0 while not initialized.
  unsigned long childWindow() const;
  // Runs on the render thread at the start of every draw, before the newest
  // frame is taken (diagnostics and tests).
  void setBeforeDrawHook(std::function<void()> hook);
  // Runs on the render thread after each frame has been drawn and presented
  // (the server holds the picture), with that frame (diagnostics and the
  // latency benchmark).
  void setPresentedHook(std::function<void(const IVideoFrame&)> hook);

 protected:
  static constexpr int kInitOk = 0;
  static constexpr int kInitNullView = -1;
  static constexpr int kInitUnavailable = -2;

  // How the next picture is placed; read once per draw.
  struct Placement {
    int rotation = 0;  // caller's plus the frame's, normalised
    bool mirror = false;
    VideoScaleMode mode = VideoScaleMode::Fit;
  };

  LatchedVideoRenderer(const char* logTag, const char* renderQueueName);
  // Subclasses call this first in their destructor: it unbinds while their
  // members still exist.
  void shutdown();

  // Whether this kind of renderer can work in this process (any thread).
  virtual bool available() const = 0;
  // Render thread. Creates the drawing target over `view`: 0, or a negative
  // initialize code with `error` set. `window` receives the child window.
  virtual int bindView(const NativeX11View& view, unsigned long* window, std::string* error) = 0;
  virtual void unbindView() = 0;
  // Follows the view's size; false when the window is gone.
  virtual bool prepareView() = 0;
  // Draws and presents `frame`; false with `error` set when nothing was shown.
  virtual bool drawFrame(const IVideoFrame& frame, const Placement& placement, std::string* error) = 0;
  virtual bool drawBlack(std::string* error) = 0;

  const char* logTag() const { return logTag_; }

 private:
  void scheduleDrawLocked();
  // Render thread.
  void drawLoop();
  void drawOne(const std::shared_ptr<IVideoFrame>& frame);
  void frameDone();
  void noteFailure(const std::string& error);

  const char* const logTag_;
  std::shared_ptr<Executor> renderQueue_;
  std::mutex apiMutex_;  // serialises initialize and release
  mutable std::mutex renderMutex_;
  std::condition_variable drawIdle_;

  // Guarded by renderMutex_.
  bool initialized_ = false;
  std::shared_ptr<IVideoFrame> pending_;
  bool drawScheduled_ = false;
  bool clearRequested_ = false;
  bool drawingFrame_ = false;  // a frame is taken and not yet presented or dropped
  std::function<void(int, int)> firstFrameCallback_;
  bool firstFrameFired_ = false;
  std::function<void()> beforeDrawHook_;
  std::function<void(const IVideoFrame&)> presentedHook_;

  bool failureLogged_ = false;  // render thread

  std::atomic<bool> mirror_{false};
  std::atomic<int> scaleMode_{static_cast<int>(VideoScaleMode::Fit)};
  std::atomic<int> rotation_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<unsigned long> childWindow_{0};
  std::atomic<int64_t> presented_{0};
  std::atomic<int64_t> superseded_{0};
  std::atomic<int64_t> failed_{0};
};

}  // namespace internal
}  // namespace orvan
