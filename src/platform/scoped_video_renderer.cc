#include "platform/scoped_video_renderer.h"

#include "platform/video_renderer_registry.h"

namespace orvan {

ScopedVideoRenderer::ScopedVideoRenderer(VideoRendererRegistry* registry)
    : registry_(registry != nullptr ? *registry : VideoRendererRegistry::instance()) {}

ScopedVideoRenderer::~ScopedVideoRenderer() { reset(nullptr); }

void ScopedVideoRenderer::reset(void* view) {
  if (view == view_) return;
  if (view_ != nullptr) registry_.release(view_);
  view_ = nullptr;
  renderer_.reset();
  if (view == nullptr) return;
  renderer_ = registry_.acquire(view);
  if (renderer_) view_ = view;
}

}  // namespace orvan
