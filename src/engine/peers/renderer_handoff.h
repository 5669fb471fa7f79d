// Handing remote frames to a view that another thread may take away.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "orvan/video_renderer.h"
#include "platform/latched_video_renderer.h"

namespace orvan {

// One remote track's view. Its lock is held while a decoded frame is handed
// over (renderFrame never waits for drawing) and while the view is swapped,
// so that taking a view away waits for a hand-over under way on this track
// only: the peers' decoding threads never queue behind one another.
class ViewSlot {
 public:
  std::shared_ptr<IVideoRenderer> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renderer_;
  }

  // Decoding thread: gives `frame` to the view; false when there is none.
  bool handFrame(const std::shared_ptr<IVideoFrame>& frame) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!renderer_) return false;
    renderer_->renderFrame(frame);
    return true;
  }

  // Any thread: puts `renderer` in place. Once it returns, no frame handed to
  // the previous view before is presented there: a hand-over under way has
  // ended and one of our views has dropped what it had not drawn yet.
  void replace(std::shared_ptr<IVideoRenderer> renderer) {
    std::shared_ptr<IVideoRenderer> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::exchange(renderer_, renderer);
    }
    if (!old || old == renderer) return;
    if (auto* latched = dynamic_cast<internal::LatchedVideoRenderer*>(old.get())) latched->dropUndrawnFrames();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<IVideoRenderer> renderer_;
};

}  // namespace orvan
