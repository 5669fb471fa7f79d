// The beauty filter of a live push: skin smoothing that keeps edges, and a
// gentle lift of the mid-tones, both scaled by one level.
#ifndef ORVAN_BEAUTY_ENGINE_H_
#define ORVAN_BEAUTY_ENGINE_H_

#include <memory>

#include "orvan/video_frame.h"

namespace orvan {

// An application may hand the streaming manager an engine of its own
// (setBeautyEngine) or use the SDK's (createBeautyEngine).
//
// Threads: setEnabled and setLevel from any thread; process on the capture
// thread, one frame at a time.
class IBeautyEngine {
 public:
  virtual ~IBeautyEngine() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // 0 (no effect) to 1 (strongest); values outside are clamped.
  virtual void setLevel(float level) = 0;
  virtual float level() const = 0;
  // The filtered picture, or `frame` itself while disabled or at level 0.
  // Null only for a frame without readable pixels.
  virtual std::shared_ptr<IVideoFrame> process(const std::shared_ptr<IVideoFrame>& frame) = 0;
};

// The SDK's engine: disabled, level 0.5.
std::unique_ptr<IBeautyEngine> createBeautyEngine();

}  // namespace orvan

#endif  // ORVAN_BEAUTY_ENGINE_H_
