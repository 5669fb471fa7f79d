// The software video renderer: converts and scales the newest frame on the
// CPU (libyuv) and puts it into a child window of an application's X11
// window through a shared-memory image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/latched_video_renderer.h"

namespace orvan {
namespace internal {
class XShmRenderSurface;
}  // namespace internal

// Needs no GPU and no GLX: it is what remains where OpenGL is missing, and
// the cheaper choice where OpenGL runs in software. YUV frames are converted
// with their pixel buffer's colour matrix and range (BT.601, BT.709,
// BT.2020); frames in memory count as BT.709, video range, like the OpenGL
// renderer's.
class XShmVideoRenderer : public internal::LatchedVideoRenderer {
 public:
  XShmVideoRenderer();
  ~XShmVideoRenderer() override;

  // initialize: `nativeWindow` is a NativeX11View*. 0, or -1 null view, -3
  // the window's visual is not 24-bit TrueColor, -4 not an X11 window.

  // Whether the last binding puts images through shared memory (false: in
  // the request, for a server on another machine).
  bool usesSharedMemory() const;

 private:
  struct Scratch;

  bool available() const override;
  int bindView(const NativeX11View& view, unsigned long* window, std::string* error) override;
  void unbindView() override;
  bool prepareView() override;
  bool drawFrame(const IVideoFrame& frame, const Placement& placement, std::string* error) override;
  bool drawBlack(std::string* error) override;

  // Render thread only.
  std::unique_ptr<internal::XShmRenderSurface> surface_;
  std::unique_ptr<Scratch> scratch_;
  std::atomic<bool> sharedMemory_{false};
};

// A new software renderer (never null: it needs nothing but X11).
std::unique_ptr<IVideoRenderer> createXShmVideoRenderer();

}  // namespace orvan
