// One renderer per application view, however many users ask for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "orvan/video_renderer.h"

namespace orvan {

// A process-wide map from a native view (compared by address: the
// NativeX11View the application keeps for its window) to a reference-counted
// renderer bound to it. The local and remote video views acquire their
// renderer here and release it when done; the view is unbound when the last
// holder releases it.
//
// Threads: free-threaded. A renderer is created and bound on the acquiring
// thread: the X11 renderers do their window work on their own render thread,
// so nothing has to hop to the main queue.
class VideoRendererRegistry {
 public:
  using Maker = std::function<std::unique_ptr<IVideoRenderer>(void* nativeWindow)>;

  static VideoRendererRegistry& instance();

  // Uses `maker` for new renderers (tests); the default chooses by
  // ORVAN_RENDERER and the view's display.
  explicit VideoRendererRegistry(Maker maker = {});

  // The view's renderer, made and bound on first use; empty for a null view
  // or when no renderer can be made or bound.
  std::shared_ptr<IVideoRenderer> acquire(void* nativeWindow);
  // Drops one hold; the last one unbinds the renderer (outside the lock).
  void release(void* nativeWindow);
  // The registered renderer, without taking a hold.
  std::shared_ptr<IVideoRenderer> find(void* nativeWindow) const;
  size_t size() const;
  // Holds on `nativeWindow`, 0 when unregistered.
  int32_t refs(void* nativeWindow) const;

 private:
  struct Entry {
    std::shared_ptr<IVideoRenderer> renderer;
    int32_t refs = 0;
  };

  Maker maker_;
  mutable std::mutex mutex_;
  std::map<void*, Entry> entries_;
};

}  // namespace orvan
