// The encoder core interface: what the libwebrtc encoder adapter drives, with
// its settings, per-frame and rate records and the "encoder" error category.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "absl/types/optional.h"
#include "api/scoped_refptr.h"
#include "api/video/color_space.h"
#include "api/video/video_frame_buffer.h"
#include "encoder/video_encoder.h"

namespace orvan::internal {

enum class VideoCodec : int32_t { kH264 = 0, kH265 = 1, kVP8 = 2, kVP9 = 3, kAV1 = 4, kUnknown = 5 };

enum class EncoderError : int {
  kSuccess = 0,
  kNotInitialized = 1,
  kInvalidParameter = 2,
  kOutOfMemory = 3,
  kHardwareError = 4,
  kUnsupportedFormat = 5,
  kFrameDropped = 6,
  kFallbackToSoftware = 7,
  kNeedsReset = 8,
};

class EncoderErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The process-wide category named "encoder".
const std::error_category& GetEncoderErrorCategory();
std::error_code MakeEncoderError(EncoderError error);

// libwebrtc frame-type numbers used in the per-frame record.
inline constexpr int32_t kFrameTypeKey = 3;
inline constexpr int32_t kFrameTypeDelta = 4;
inline constexpr uint8_t kContentTypeScreenshare = 1;

struct VideoEncoderSetting {
  int32_t width = 0;
  int32_t height = 0;
  std::optional<uint32_t> targetBitrate;  // bits per second
  std::optional<uint32_t> maxBitrate;     // bits per second
  std::optional<uint32_t> frameRate;
  // 1..99999: a key frame at least every that many frames; else on demand.
  int32_t keyFrameInterval = 0;
  uint32_t maxPayloadSize = 0;
  uint64_t adapterId = 0;
  PixelFormat pixelFormat = PixelFormat::kDefault;
  VideoCodec codec = VideoCodec::kH264;
};

struct VideoEncodeFrameInfo {
  uint16_t frameId = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t ntpTimeMs = 0;
  int64_t entryTimeMs = 0;
  uint64_t rtpTimestamp = 0;  // 90 kHz, 32-bit value
  int32_t rotation = 0;
  int32_t frameType = kFrameTypeDelta;
  uint8_t contentType = kContentTypeScreenshare;
  absl::optional<webrtc::ColorSpace> colorSpace;
  std::optional<int32_t> qp;
  rtc::scoped_refptr<EncodedImageBuffer> outputBuffer;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> inputBuffer;
  int64_t encodeStartMs = 0;
};

struct RateControl {
  uint32_t targetBitrate = 0;  // bits per second
  uint32_t maxBitrate = 0;     // bits per second
  uint32_t frameRate = 0;
  bool networkLimited = false;
};

// One hardware-style encoder. The adapter calls Init before the first frame,
// then SubmitFrame followed by Encode for each frame, all on its encoder
// thread; SetRate and RequestKeyFrame may come between frames (RequestKeyFrame
// from any thread).
class IVideoEncoderCore {
 public:
  virtual ~IVideoEncoderCore() = default;
  virtual std::error_code Init(const VideoEncoderSetting& setting) = 0;
  virtual std::error_code SubmitFrame(VideoEncodeFrameInfo& info) = 0;
  // Moves the oldest finished access unit (Annex B) into info.outputBuffer
  // and sets info.frameType; leaves both alone when nothing is finished.
  virtual std::error_code Encode(VideoEncodeFrameInfo& info) = 0;
  virtual void Release() = 0;
  virtual void SetRate(const RateControl& rateControl) = 0;
  virtual std::string_view ImplementName() const = 0;
  virtual void RequestKeyFrame() = 0;
};

}  // namespace orvan::internal
