// One view's hold on the renderer the registry keeps for it: the hold is
// taken when a view is bound and given back when the view changes or the
// holder goes away, so a view has exactly one renderer while it is bound.
#pragma once

#include <memory>

#include "orvan/video_renderer.h"

namespace orvan {

class VideoRendererRegistry;

// Threads: not synchronised; the owner serialises its calls.
class ScopedVideoRenderer {
 public:
  // Holds renderers of `registry` (the process-wide one by default).
  explicit ScopedVideoRenderer(VideoRendererRegistry* registry = nullptr);
  ~ScopedVideoRenderer();
  ScopedVideoRenderer(const ScopedVideoRenderer&) = delete;
  ScopedVideoRenderer& operator=(const ScopedVideoRenderer&) = delete;

  // Binds `view` (null unbinds). Nothing happens when `view` is bound
  // already; otherwise the old hold is released and, for a view, the
  // registry's renderer acquired. The view stays bound only when a renderer
  // came back.
  void reset(void* view);
  void* view() const { return view_; }
  const std::shared_ptr<IVideoRenderer>& renderer() const { return renderer_; }

 private:
  VideoRendererRegistry& registry_;
  void* view_ = nullptr;
  std::shared_ptr<IVideoRenderer> renderer_;
};

}  // namespace orvan
