// Compression sessions: the platform's H.264/HEVC encoder as the encoder core
// drives it. A session takes pixel buffers with presentation times and hands
// out encoded samples (length-prefixed NAL units plus a format description
// holding the parameter sets) through its output callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.h"

namespace orvan::internal {

inline constexpr uint32_t kCodecTypeH264 = FourCC('a', 'v', 'c', '1');
inline constexpr uint32_t kCodecTypeHEVC = FourCC('h', 'v', 'c', '1');

// Status codes of sessions (the platform's own numbers; 0 is success).
inline constexpr int kSessionSuccess = 0;
inline constexpr int kSessionErrorPropertyNotSupported = -12900;
inline constexpr int kSessionErrorParameter = -12902;
inline constexpr int kSessionErrorInvalidSession = -12903;
inline constexpr int kSessionErrorAllocationFailed = -12904;
inline constexpr int kSessionErrorPixelTransferNotSupported = -12905;
inline constexpr int kSessionErrorCouldNotFindEncoder = -12908;
inline constexpr int kSessionErrorDecoderMalfunction = -12911;
inline constexpr int kSessionErrorEncoderMalfunction = -12912;
// Asked for a parameter set beyond the last one.
inline constexpr int kFormatDescriptionErrorOutOfRange = -12712;

// Readable text of a session or pixel-buffer status code; empty for codes this
// layer does not know.
std::string SessionStatusDescription(int status);

// A point on a media timeline: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;  // 0: invalid
  bool valid() const { return timescale > 0; }
  double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
};

// The stream's codec and current parameter sets, without start codes, in the
// order the encoder produced them (HEVC: VPS, SPS, PPS). Immutable once
// handed out.
struct FormatDescription {
  uint32_t codecType = 0;
  int32_t width = 0;
  int32_t height = 0;
  int nalUnitHeaderLength = 4;
  std::vector<std::vector<uint8_t>> parameterSets;
};

// One encoded access unit: NAL units, each preceded by its big-endian length
// in format->nalUnitHeaderLength bytes.
struct EncodedSample {
  std::shared_ptr<const FormatDescription> format;
  std::vector<uint8_t> data;
  MediaTime presentationTime;
  MediaTime decodeTime;
  // Sample attachments: present for every sample of these sessions; a sample
  // that depends on no other is a sync (key) frame.
  bool hasAttachments = true;
  bool dependsOnOthers = true;
};

// Info flags of the output callback.
inline constexpr uint32_t kEncodeInfoAsynchronous = 0x1;
inline constexpr uint32_t kEncodeInfoFrameDropped = 0x2;

// Called once per submitted frame, with a null sample when the frame produced
// nothing (dropped or failed). Runs on the thread that calls encodeFrame or
// completeFrames; it must not call back into the session.
using CompressionOutputCallback = std::function<void(int status, uint32_t infoFlags, const EncodedSample* sample)>;

enum class ProfileLevel : uint8_t {
  kH264BaselineAutoLevel,
  kH264ConstrainedBaselineAutoLevel,
  kH264MainAutoLevel,
  kH264HighAutoLevel,
  kHEVCMainAutoLevel,
};

enum class CompressionProperty : uint8_t {
  kRealTime,                            // bool
  kMaximizePowerEfficiency,             // bool
  kPrioritizeEncodingSpeedOverQuality,  // bool
  kProfileLevel,                        // ProfileLevel
  kExpectedFrameRate,                   // double, frames per second
  kAllowFrameReordering,                // bool
  kMaxKeyFrameInterval,                 // int32_t, frames
  kMaxKeyFrameIntervalDuration,         // double, seconds
  kAverageBitRate,                      // int32_t, bits per second
  kYCbCrMatrix,                         // YCbCrMatrix
  kColorPrimaries,                      // ColorPrimaries
  kTransferFunction,                    // TransferFunction
};

using PropertyValue = std::variant<bool, int32_t, double, ProfileLevel, YCbCrMatrix, ColorPrimaries, TransferFunction>;

// What the session is fed: its pool makes buffers of this format and size.
struct SourceImageAttributes {
  uint32_t pixelFormat = kPixelFormat420v;
  int32_t width = 0;
  int32_t height = 0;
};

// One encoder instance. Not free-threaded: the owner serialises its calls
// (the encoder core holds its mutex around them).
class ICompressionSession {
 public:
  virtual ~ICompressionSession() = default;

  // kSessionSuccess, kSessionErrorPropertyNotSupported for a property this
  // session does not know, kSessionErrorParameter for a value of the wrong
  // type or range. Properties may change between frames.
  virtual int setProperty(CompressionProperty property, const PropertyValue& value) = 0;
  // Whether frames go to a hardware encoder; fails when that is not known.
  virtual int copyUsingHardwareAcceleratedEncoder(bool& out) const = 0;
  // Opens the encoder with the properties set so far.
  virtual int prepareToEncodeFrames() = 0;
  // Buffers of the source size and format, or null while the session has no
  // pool (before prepareToEncodeFrames or after invalidate).
  virtual std::shared_ptr<PixelBufferPool> pixelBufferPool() = 0;
  // Encodes one picture (any size; scaled to the session size when it
  // differs; '420v', '420f', 'x420', 'xf20' or 'BGRA'). The buffer is retained
  // as long as the encoder needs it. Output goes to the callback before this
  // returns when the encoder has it ready.
  virtual int encodeFrame(PixelBuffer* image, MediaTime presentationTime, MediaTime duration,
                          bool forceKeyFrame) = 0;
  // Delivers every frame still held by the encoder.
  virtual int completeFrames() = 0;
  // Drops the encoder; later calls fail with kSessionErrorInvalidSession.
  virtual void invalidate() = 0;
  // Name of the encoder behind the session ("libx264", "hevc_vaapi" ...).
  virtual std::string encoderName() const = 0;
};

using CompressionSessionFactory =
    std::function<int(int32_t width, int32_t height, uint32_t codecType, const SourceImageAttributes& attributes,
                      CompressionOutputCallback callback, std::unique_ptr<ICompressionSession>& out)>;

// A session for `codecType` (kCodecTypeH264 or kCodecTypeHEVC) at width x
// height: a hardware (VA-API) encoder when a render node works, else the
// software one. kSessionSuccess, kSessionErrorParameter for a bad size,
// kSessionErrorCouldNotFindEncoder when no encoder exists for the codec.
int CreateCompressionSession(int32_t width, int32_t height, uint32_t codecType,
                             const SourceImageAttributes& attributes, CompressionOutputCallback callback,
                             std::unique_ptr<ICompressionSession>& out);

// Replaces how CreateCompressionSession makes sessions; an empty function
// restores the platform's. For tests (failure injection).
void SetCompressionSessionFactoryForTesting(CompressionSessionFactory factory);

// The platform's own session maker, ignoring the test hook.
int CreatePlatformCompressionSession(int32_t width, int32_t height, uint32_t codecType,
                                     const SourceImageAttributes& attributes, CompressionOutputCallback callback,
                                     std::unique_ptr<ICompressionSession>& out);

}  // namespace orvan::internal
