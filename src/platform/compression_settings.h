// The properties a software or hardware compression session is given, kept
// in one place so every session takes and checks them the same way, with the
// rules derived from them (key-frame interval, colour code points, profile).
#pragma once

#include <cstdint>

#include "platform/compression_session.h"

namespace orvan::internal {

// "No periodic key frame" from this interval on (x264 and VA-API count so too).
inline constexpr int32_t kInfiniteKeyFrameInterval = 1 << 30;

// What a property change asks of an open encoder.
struct CompressionSettingChange {
  bool rate = false;     // frame rate or bit rate
  bool bitRate = false;  // bit rate
};

class CompressionSettings {
 public:
  explicit CompressionSettings(uint32_t codecType);

  // kSessionSuccess, kSessionErrorPropertyNotSupported or kSessionErrorParameter
  // (as ICompressionSession::setProperty); `change` says what moved.
  int set(CompressionProperty property, const PropertyValue& value, CompressionSettingChange& change);

  // Frames between key frames: the interval, shortened by the duration limit
  // at the expected rate; kInfiniteKeyFrameInterval when none is set.
  int32_t keyFrameInterval() const;

  double frameRate() const { return frameRate_; }
  int32_t averageBitRate() const { return averageBitRate_; }  // 0: not set
  ProfileLevel profileLevel() const { return profileLevel_; }
  YCbCrMatrix matrix() const { return matrix_; }
  ColorPrimaries primaries() const { return primaries_; }
  TransferFunction transfer() const { return transfer_; }

 private:
  const bool hevc_;
  double frameRate_ = 30.0;
  int32_t maxKeyFrameInterval_ = 0;  // 0: not set (key frames on request only)
  double maxKeyFrameIntervalDuration_ = 0.0;
  int32_t averageBitRate_ = 0;
  ProfileLevel profileLevel_;
  YCbCrMatrix matrix_ = YCbCrMatrix::kITU_R_709_2;
  ColorPrimaries primaries_ = ColorPrimaries::kITU_R_709_2;
  TransferFunction transfer_ = TransferFunction::kITU_R_709_2;
};

// Code points of the stream's colour description (ITU-T H.273, as H.264 and
// HEVC signal them; 2 is "unspecified").
int MatrixCodePoint(YCbCrMatrix matrix);
int PrimariesCodePoint(ColorPrimaries primaries);
int TransferCodePoint(TransferFunction transfer);

// Encoder profile name: "baseline", "main" or "high".
const char* ProfileName(ProfileLevel level);

// Even size for a 4:2:0 encoder: an odd edge line is dropped; one line is doubled.
inline int32_t EvenSize(int32_t v) { return v > 1 ? (v & ~1) : 2; }

// The conversions keep the source's range, except RGB, which becomes video range.
inline bool IsFullRange(uint32_t format) { return format == kPixelFormat420f || format == kPixelFormatXF20; }

}  // namespace orvan::internal
