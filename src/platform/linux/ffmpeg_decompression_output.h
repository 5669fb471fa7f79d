// Decoded FFmpeg pictures into NV12 pixel buffers with colour attachments.
#pragma once

#include <memory>

#include "platform/pixel_buffer.h"

struct AVFrame;
struct SwsContext;

namespace orvan::internal {

// One per session; used by one thread at a time.
class DecodedPictureConverter {
 public:
  DecodedPictureConverter() = default;
  ~DecodedPictureConverter();
  DecodedPictureConverter(const DecodedPictureConverter&) = delete;
  DecodedPictureConverter& operator=(const DecodedPictureConverter&) = delete;

  // A '420v' buffer ('420f' for a full-range picture) showing `frame`
  // (software pixel formats only): an NV12 picture is wrapped without a copy
  // (the buffer holds a reference to the frame's data), any other layout is
  // converted into a buffer from a pool of the picture's size.
  // kPixelBufferSuccess or a pixel-buffer / conversion failure status.
  int convert(const AVFrame& frame, PixelBufferRef& out);

 private:
  int wrap(const AVFrame& frame, uint32_t format, PixelBufferRef& out);

  std::shared_ptr<PixelBufferPool> pool_;
  SwsContext* scaler_ = nullptr;
};

// The picture's colour description as pixel-buffer attachments.
ColorAttachments ColorAttachmentsOf(const AVFrame& frame);

}  // namespace orvan::internal
