// The SDK's own video decoder interface: codec-configured, access unit in,
// IVideoFrame out through a callback. Implemented by the platform decoder and
// by the fallback wrapper that chooses among decoders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "orvan/video_frame.h"

namespace orvan::internal {

// FFmpeg's AVCodecID numbers name codecs at this interface.
inline constexpr int kVideoCodecIdH264 = 27;
inline constexpr int kVideoCodecIdHevc = 173;

// Presentation time of an access unit whose time is unknown.
inline constexpr int64_t kUnknownPtsNs = INT64_MIN;

using VideoFrameCallback = std::function<void(std::shared_ptr<IVideoFrame>)>;

// One thread drives init/decode/flush/drain/release. The frame callback runs
// on that thread during decode(), or on the decoder's own output thread when
// asynchronous output is on; set it before decoding starts.
class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;

  // `codec` is kVideoCodecIdH264 or kVideoCodecIdHevc; `extradata` an avcC/hvcC
  // record, Annex-B parameter sets, or null. Called once on a fresh decoder.
  virtual bool init(int codec, int width, int height, const uint8_t* extradata, int extradataSize) = 0;
  // One access unit; `ptsNs` comes back as the frame's timestampNs. True when
  // the unit was accepted (which does not promise a frame).
  virtual bool decode(const uint8_t* data, int size, int64_t ptsNs) = 0;
  virtual void release() = 0;
  virtual void flush() {}
  // Emits every delayed frame; every frame callback has run when it returns.
  virtual void drain() {}
  virtual const char* name() const = 0;
  virtual const char* fallbackReason() const { return ""; }
  virtual bool needsSoftwareFallback() const { return false; }
  // True when frames come out in decode order (callers needing display order
  // reorder by timestampNs).
  virtual bool emitsInDecodeOrder() const { return false; }
  virtual void setAsyncOutput(bool enabled) {}
  virtual void setFrameCallback(VideoFrameCallback callback) { frameCallback_ = std::move(callback); }

 protected:
  VideoFrameCallback frameCallback_;
};

}  // namespace orvan::internal
