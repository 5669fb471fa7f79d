#include "platform/video_renderer_registry.h"

#include <utility>

#include "internal/webrtc_compat.h"
#include "platform/video_renderer_choice.h"

namespace orvan {

VideoRendererRegistry& VideoRendererRegistry::instance() {
  static auto* registry = new VideoRendererRegistry();
  return *registry;
}

VideoRendererRegistry::VideoRendererRegistry(Maker maker) : maker_(std::move(maker)) {
  if (!maker_) {
    maker_ = [](void* nativeWindow) {
      return createPreferredVideoRendererFor(static_cast<NativeX11View*>(nativeWindow)->display);
    };
  }
}

std::shared_ptr<IVideoRenderer> VideoRendererRegistry::acquire(void* nativeWindow) {
  if (nativeWindow == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = entries_.find(nativeWindow); it != entries_.end()) {
    ++it->second.refs;
    RTC_LOG(LS_INFO) << "Renderer for window " << nativeWindow << " reused, refs=" << it->second.refs;
    return it->second.renderer;
  }
  std::shared_ptr<IVideoRenderer> renderer = maker_(nativeWindow);
  if (!renderer) {
    RTC_LOG(LS_ERROR) << "No platform video renderer available";
    return nullptr;
  }
  if (renderer->initialize(nativeWindow) != 0) {
    RTC_LOG(LS_ERROR) << "Renderer failed to initialize for window " << nativeWindow;
    return nullptr;
  }
  entries_[nativeWindow] = {renderer, 1};
  RTC_LOG(LS_INFO) << "Renderer created for window " << nativeWindow << ", windows=" << entries_.size();
  return renderer;
}

void VideoRendererRegistry::release(void* nativeWindow) {
  if (nativeWindow == nullptr) return;
  std::shared_ptr<IVideoRenderer> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(nativeWindow);
    if (it == entries_.end()) {
      RTC_LOG(LS_WARNING) << "Release for unregistered window " << nativeWindow << " (double release?)";
      return;
    }
    if (--it->second.refs >= 1) {
      RTC_LOG(LS_INFO) << "Renderer for window " << nativeWindow << " still held, refs=" << it->second.refs;
      return;
    }
    dropped = std::move(it->second.renderer);
    entries_.erase(it);
    RTC_LOG(LS_INFO) << "Renderer for window " << nativeWindow << " dropped, windows=" << entries_.size();
  }
  // Unbinding waits for the render thread: never under the lock.
  dropped->release();
}

std::shared_ptr<IVideoRenderer> VideoRendererRegistry::find(void* nativeWindow) const {
  if (nativeWindow == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(nativeWindow);
  return it != entries_.end() ? it->second.renderer : nullptr;
}

size_t VideoRendererRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

int32_t VideoRendererRegistry::refs(void* nativeWindow) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(nativeWindow);
  return it != entries_.end() ? it->second.refs : 0;
}

}  // namespace orvan
