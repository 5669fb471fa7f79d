// The platform's H.264/HEVC decoder behind IVideoDecoder: a decompression
// session built from a configuration record (avcC/hvcC) or from the parameter
// sets carried in an Annex-B stream, rebuilt when they change or when the
// session reports a malfunction. Frames are NV12 pixel-buffer frames.
#pragma once

#include <memory>

#include "platform/hw_video_decoder_interface.h"

namespace orvan::internal {

// Thread contract as IVideoDecoder: one driving thread; the frame callback runs
// on it, or on the session's output thread with asynchronous output.
class VTVideoDecoder : public IVideoDecoder {
 public:
  VTVideoDecoder();
  ~VTVideoDecoder() override;

  // Annex-B mode (null or non-record extradata) always succeeds; a record
  // that is malformed or whose session cannot be made fails. A second init
  // drops the session of the first.
  bool init(int codec, int width, int height, const uint8_t* extradata, int extradataSize) override;
  // False as well when a sample decoded asynchronously since the last call
  // failed: the caller then asks for a key frame.
  bool decode(const uint8_t* data, int size, int64_t ptsNs) override;
  // Keeps the mode and the stored parameter sets: in Annex-B mode the next
  // decode builds a new session from them.
  void release() override;
  void drain() override;
  const char* name() const override { return "VideoToolbox"; }
  bool emitsInDecodeOrder() const override { return true; }
  void setAsyncOutput(bool enabled) override;
  void setFrameCallback(VideoFrameCallback callback) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvan::internal
