// Decompression sessions: H.264/HEVC samples in, pixel buffers out through an
// output callback, synchronously or on the session's own output thread. The
// format description they decode is built from parameter sets. Shaped after
// the platform decoder API the SDK's decoder was written for; the backend is
// in linux/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/decompression_session_nal.h"
#include "platform/pixel_buffer.h"

namespace orvan::internal {

// Status codes (the platform's values).
inline constexpr int kDecodeStatusOk = 0;
inline constexpr int kFormatDescriptionInvalidParameter = -12710;
inline constexpr int kVTParameterErr = -12902;
inline constexpr int kVTInvalidSessionErr = -12903;
inline constexpr int kVTAllocationFailedErr = -12904;
inline constexpr int kVTCouldNotFindVideoDecoderErr = -12906;
inline constexpr int kVTVideoDecoderBadDataErr = -12909;
inline constexpr int kVTVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr int kVTVideoDecoderMalfunctionErr = -12911;

// Decode flag: decode on the session's output thread; decodeFrame returns
// once the sample is queued.
inline constexpr uint32_t kDecodeFlagAsynchronous = 0x1;

enum class VideoCodecKind { kH264, kHevc };

// The parameter sets a stream is decoded with and the length of the NAL size
// prefix of its samples. Immutable once made; shared by sessions.
class VideoFormatDescription {
 public:
  VideoFormatDescription(VideoCodecKind codec, int nalLengthSize, std::vector<NalBytes> parameterSets,
                         NalBytes configurationRecord);

  VideoCodecKind codec() const { return codec_; }
  int nalLengthSize() const { return nalLengthSize_; }
  const std::vector<NalBytes>& parameterSets() const { return parameterSets_; }
  // avcC or hvcC of the sets, with the description's NAL length size.
  const NalBytes& configurationRecord() const { return configurationRecord_; }

 private:
  VideoCodecKind codec_;
  int nalLengthSize_;
  std::vector<NalBytes> parameterSets_;
  NalBytes configurationRecord_;
};

// kDecodeStatusOk, or kFormatDescriptionInvalidParameter when a set is empty,
// a required kind (H.264: SPS and PPS; HEVC: VPS, SPS and PPS) is missing, or
// the NAL length size is not 1, 2 or 4.
int CreateVideoFormatDescriptionFromH264ParameterSets(size_t count, const uint8_t* const* sets,
                                                      const size_t* sizes, int nalLengthSize,
                                                      std::shared_ptr<const VideoFormatDescription>& out);
int CreateVideoFormatDescriptionFromHEVCParameterSets(size_t count, const uint8_t* const* sets,
                                                      const size_t* sizes, int nalLengthSize,
                                                      std::shared_ptr<const VideoFormatDescription>& out);

// Receives every decoded picture, or a non-zero status and no picture for a
// sample that failed. `ptsNs` is the sample's (kUnknownPts-style INT64_MIN
// when it had none).
using DecompressionOutputCallback = std::function<void(int status, PixelBufferRef image, int64_t ptsNs)>;

struct DecompressionSessionOptions {
  // Use a hardware decoder when one works; software otherwise.
  bool enableHardwareDecoder = true;
  // Real-time: no frame-threading delay.
  bool realTime = true;
};

// A session decodes one format description. The output callback runs on the
// caller's thread inside decodeFrame, or on the output thread for samples
// given with kDecodeFlagAsynchronous, never concurrently with itself.
// Pictures are bi-planar NV12 ('420v', or '420f' for full-range streams) with
// the stream's colour attachments, and outlive the session.
class DecompressionSession {
 public:
  // kDecodeStatusOk with a session, or a failure status.
  static int Create(std::shared_ptr<const VideoFormatDescription> format, const DecompressionSessionOptions& options,
                    DecompressionOutputCallback callback, std::unique_ptr<DecompressionSession>& out);

  // Waits for asynchronous frames, then invalidates.
  virtual ~DecompressionSession() = default;

  // One sample: NAL units with length prefixes of the description's size.
  // The bytes are copied before the call returns.
  virtual int decodeFrame(const uint8_t* data, size_t size, int64_t ptsNs, uint32_t flags) = 0;
  // Emits frames the decoder still holds back (end of stream).
  virtual int finishDelayedFrames() = 0;
  // Blocks until every queued sample has been decoded and its callback ran.
  virtual int waitForAsynchronousFrames() = 0;
  // After this every decodeFrame returns kVTInvalidSessionErr.
  virtual void invalidate() = 0;
  virtual bool usingHardwareDecoder() const = 0;
  const VideoFormatDescription& formatDescription() const { return *format_; }

 protected:
  explicit DecompressionSession(std::shared_ptr<const VideoFormatDescription> format) : format_(std::move(format)) {}

 private:
  std::shared_ptr<const VideoFormatDescription> format_;
};

// Test hook: when set, every decodeFrame asks it first and returns its
// non-zero answer instead of decoding (for instance kVTVideoDecoderMalfunctionErr
// or kVTInvalidSessionErr). Process-wide; an empty function removes it.
using DecompressionFaultHook = std::function<int(const VideoFormatDescription& format)>;
void SetDecompressionFaultHook(DecompressionFaultHook hook);
// The hook's answer for one decodeFrame (0 without a hook).
int DecompressionFaultStatus(const VideoFormatDescription& format);

}  // namespace orvan::internal
