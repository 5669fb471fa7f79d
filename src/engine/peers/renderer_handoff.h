// Handing remote frames to a view that another thread may take away.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "engine/core/atomic_shared_ptr.h"
#include "orvan/video_renderer.h"
#include "platform/latched_video_renderer.h"

namespace orvan {

// Held while a decoded frame is handed to a view (renderFrame never waits for
// drawing) and when a view is taken away, so that taking it away waits for a
// hand-over under way. One for the process: a hand-over is a pointer swap.
inline std::mutex& RendererHandoffMutex() {
  static std::mutex mutex;
  return mutex;
}

// Decoding thread: gives `frame` to the view in `slot`; false when there is none.
inline bool HandFrameToView(const internal::AtomicSharedPtr<IVideoRenderer>& slot,
                            const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(RendererHandoffMutex());
  const std::shared_ptr<IVideoRenderer> renderer = slot.load();
  if (!renderer) return false;
  renderer->renderFrame(frame);
  return true;
}

// Any thread: puts `renderer` in `slot`. Once it returns, no frame handed to
// the previous view before is presented there: a hand-over under way has
// ended and one of our views has dropped what it had not drawn yet.
inline void ReplaceView(internal::AtomicSharedPtr<IVideoRenderer>& slot, std::shared_ptr<IVideoRenderer> renderer) {
  std::shared_ptr<IVideoRenderer> old;
  {
    std::lock_guard<std::mutex> lock(RendererHandoffMutex());
    old = slot.exchange(renderer);
  }
  if (!old || old == renderer) return;
  if (auto* latched = dynamic_cast<internal::LatchedVideoRenderer*>(old.get())) latched->dropUndrawnFrames();
}

}  // namespace orvan
