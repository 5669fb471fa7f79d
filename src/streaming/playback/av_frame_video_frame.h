// A decoded FFmpeg picture seen as an SDK I420 video frame without copying
// its planes (other pixel formats are converted once).
#pragma once

#include <memory>

#include "orvan/video_frame.h"

struct AVFrame;
struct SwsContext;

namespace orvan::internal {

// Converts pictures that are not 8-bit 4:2:0 planar; one per decode thread.
class I420Converter {
 public:
  ~I420Converter();
  // A new I420 frame referencing (or converted from) `frame`; empty on failure.
  std::shared_ptr<IVideoFrame> wrap(const AVFrame* frame, int64_t timestampNs, int rotation);

 private:
  SwsContext* sws_ = nullptr;
};

}  // namespace orvan::internal
