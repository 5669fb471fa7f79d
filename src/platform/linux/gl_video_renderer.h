// The OpenGL video renderer: draws the newest frame into a child window of an
// application's X11 window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvan/video_renderer.h"

namespace orvan {
namespace internal {
class Executor;
class VideoRenderSurface;
}  // namespace internal

// Frames are latched, never queued: at most one undrawn frame is held and a
// newer frame replaces it. Drawing happens on the renderer's own render
// thread, which also owns the child window and its GL context. Pixel-buffer
// frames ('420v', '420f', 'x420', 'xf20', 'BGRA') are uploaded straight from
// their planes with the buffer's colour matrix and range; frames in memory
// (I420, NV12, RGBA, BGRA, anything else through toI420) count as BT.709,
// video range. Besides IVideoRenderer's contract: initialize and release may
// block until the render thread has done their part.
class GlVideoRenderer : public IVideoRenderer {
 public:
  GlVideoRenderer();
  ~GlVideoRenderer() override;
  GlVideoRenderer(const GlVideoRenderer&) = delete;
  GlVideoRenderer& operator=(const GlVideoRenderer&) = delete;

  // `nativeWindow` is a NativeX11View*. 0, or -1 null view, -2 OpenGL on X11
  // unavailable, -3 no GL context or shaders for the window, -4 not an X11
  // window.
  int initialize(void* nativeWindow) override;
  void release() override;
  bool isInitialized() const override;
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void setMirror(bool mirror) override;
  bool isMirror() const override;
  void setScaleMode(VideoScaleMode mode) override;
  VideoScaleMode getScaleMode() const override;
  void setRotation(int degrees) override;
  int getRotation() const override;
  void clear() override;
  void setFirstFrameCallback(std::function<void(int width, int height)> callback) override;
  int64_t presentedFrameCount() const override;
  int getWidth() const override;
  int getHeight() const override;

  // Frames replaced by a newer one before they were drawn.
  int64_t supersededFrameCount() const;
  // Frames dropped because the window was gone or their planes could not be drawn.
  int64_t failedFrameCount() const;
  // The child window drawn into; 0 while not initialized.
  unsigned long childWindow() const;
  // Runs on the render thread at the start of every draw, before the newest
  // frame is taken (diagnostics and tests).
  void setBeforeDrawHook(std::function<void()> hook);

 private:
  struct Picture;

  void scheduleDrawLocked();
  // Render thread.
  void drawLoop();
  void drawFrame(const std::shared_ptr<IVideoFrame>& frame);
  bool preparePicture(const std::shared_ptr<IVideoFrame>& frame, Picture* picture);
  void noteFailure(const std::string& error);

  std::shared_ptr<internal::Executor> renderQueue_;
  std::mutex apiMutex_;  // serialises initialize and release
  mutable std::mutex renderMutex_;
  std::condition_variable drawIdle_;

  // Guarded by renderMutex_.
  bool initialized_ = false;
  std::shared_ptr<IVideoFrame> pending_;
  bool drawScheduled_ = false;
  bool clearRequested_ = false;
  std::function<void(int, int)> firstFrameCallback_;
  bool firstFrameFired_ = false;
  std::function<void()> beforeDrawHook_;

  // Render thread only (created and destroyed there).
  std::unique_ptr<internal::VideoRenderSurface> surface_;
  std::vector<uint8_t> chromaScratch_;
  bool failureLogged_ = false;

  std::atomic<bool> mirror_{false};
  std::atomic<int> scaleMode_{static_cast<int>(VideoScaleMode::Fit)};
  std::atomic<int> rotation_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<unsigned long> childWindow_{0};
  std::shared_ptr<std::atomic<int64_t>> presented_;
  std::atomic<int64_t> superseded_{0};
  std::atomic<int64_t> failed_{0};
};

// A new renderer, or null with a warning when this process cannot draw with
// OpenGL on X11 (decided once).
std::unique_ptr<IVideoRenderer> createGlVideoRenderer();

}  // namespace orvan
