// Decoded FFmpeg pictures into pixel buffers with colour attachments.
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

  // A buffer showing `frame` (software pixel formats only). NV12 and 8-bit
  // planar 4:2:0 pictures are wrapped without a copy as '420v' / 'y420'
  // ('420f' / 'f420' at full range): the buffer holds a reference to the
  // frame's data, which may be the decoder's reference picture, so nobody
  // writes into it. Any other layout is converted into a '420v' / '420f'
  // buffer from a pool of the picture's size.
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
