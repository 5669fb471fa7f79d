// The OpenGL video renderer: draws the newest frame into a child window of an
// application's X11 window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/latched_video_renderer.h"

namespace orvan {
namespace internal {
class VideoRenderSurface;
}  // namespace internal

// Drawing happens on the renderer's own render thread, which also owns the
// child window and its GL context. Pixel-buffer frames ('420v', '420f',
// 'y420', 'f420', 'x420', 'xf20', 'BGRA') are uploaded straight from their
// planes with the buffer's colour matrix and range; frames in memory (I420,
// NV12, RGBA, BGRA straight from their planes, anything else through toI420)
// count as BT.709, video range.
class GlVideoRenderer : public internal::LatchedVideoRenderer {
 public:
  GlVideoRenderer();
  ~GlVideoRenderer() override;

  // initialize: `nativeWindow` is a NativeX11View*. 0, or -1 null view, -2
  // OpenGL on X11 unavailable, -3 no GL context or shaders for the window,
  // -4 not an X11 window.

 private:
  struct Picture;

  bool available() const override;
  int bindView(const NativeX11View& view, unsigned long* window, std::string* error) override;
  void unbindView() override;
  bool prepareView() override;
  bool drawFrame(const IVideoFrame& frame, const Placement& placement, std::string* error) override;
  bool drawBlack(std::string* error) override;
  bool preparePicture(const IVideoFrame& frame, Picture* picture);

  // Render thread only (created and destroyed there).
  std::unique_ptr<internal::VideoRenderSurface> surface_;
};

// A new renderer, or null with a warning when this process cannot draw with
// OpenGL on X11 (decided once).
std::unique_ptr<IVideoRenderer> createGlVideoRenderer();

}  // namespace orvan
