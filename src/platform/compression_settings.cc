#include "platform/compression_settings.h"

#include <cmath>

namespace orvan::internal {
namespace {

constexpr int kUnspecifiedCodePoint = 2;

template <typename T>
bool Take(const PropertyValue& value, T& out) {
  if (const T* v = std::get_if<T>(&value)) {
    out = *v;
    return true;
  }
  return false;
}

}  // namespace

CompressionSettings::CompressionSettings(uint32_t codecType)
    : hevc_(codecType == kCodecTypeHEVC),
      profileLevel_(hevc_ ? ProfileLevel::kHEVCMainAutoLevel : ProfileLevel::kH264MainAutoLevel) {}

int CompressionSettings::set(CompressionProperty property, const PropertyValue& value,
                             CompressionSettingChange& change) {
  change = {};
  bool ok = true;
  switch (property) {
    case CompressionProperty::kRealTime:
    case CompressionProperty::kMaximizePowerEfficiency:
    case CompressionProperty::kPrioritizeEncodingSpeedOverQuality:
    case CompressionProperty::kAllowFrameReordering: {
      // Always real time, speed first, no reordering: accepted, nothing to change.
      bool flag = false;
      ok = Take(value, flag);
      if (ok && property == CompressionProperty::kAllowFrameReordering && flag) return kSessionErrorParameter;
      break;
    }
    case CompressionProperty::kProfileLevel: {
      ProfileLevel level = profileLevel_;
      ok = Take(value, level) && (hevc_ == (level == ProfileLevel::kHEVCMainAutoLevel));
      if (ok) profileLevel_ = level;
      break;
    }
    case CompressionProperty::kExpectedFrameRate: {
      double fps = 0;
      ok = Take(value, fps) && fps > 0 && fps <= 1000;
      if (ok) {
        change.rate = fps != frameRate_;
        frameRate_ = fps;
      }
      break;
    }
    case CompressionProperty::kMaxKeyFrameInterval: {
      int32_t frames = 0;
      ok = Take(value, frames) && frames >= 1;
      if (ok) maxKeyFrameInterval_ = frames;
      break;
    }
    case CompressionProperty::kMaxKeyFrameIntervalDuration: {
      double seconds = 0;
      ok = Take(value, seconds) && seconds >= 0;
      if (ok) maxKeyFrameIntervalDuration_ = seconds;
      break;
    }
    case CompressionProperty::kAverageBitRate: {
      int32_t bps = 0;
      ok = Take(value, bps) && bps > 0;
      if (ok) {
        change.rate = change.bitRate = bps != averageBitRate_;
        averageBitRate_ = bps;
      }
      break;
    }
    case CompressionProperty::kYCbCrMatrix: ok = Take(value, matrix_); break;
    case CompressionProperty::kColorPrimaries: ok = Take(value, primaries_); break;
    case CompressionProperty::kTransferFunction: ok = Take(value, transfer_); break;
    default: return kSessionErrorPropertyNotSupported;
  }
  return ok ? kSessionSuccess : kSessionErrorParameter;
}

int32_t CompressionSettings::keyFrameInterval() const {
  if (maxKeyFrameInterval_ < 1 || maxKeyFrameInterval_ >= kInfiniteKeyFrameInterval) return kInfiniteKeyFrameInterval;
  int32_t interval = maxKeyFrameInterval_;
  if (maxKeyFrameIntervalDuration_ > 0) {
    const double byDuration = std::floor(maxKeyFrameIntervalDuration_ * frameRate_);
    if (byDuration >= 1 && byDuration < interval) interval = static_cast<int32_t>(byDuration);
  }
  return interval;
}

int MatrixCodePoint(YCbCrMatrix matrix) {
  switch (matrix) {
    case YCbCrMatrix::kITU_R_601_4: return 6;
    case YCbCrMatrix::kITU_R_709_2: return 1;
    case YCbCrMatrix::kITU_R_2020: return 9;
    default: return kUnspecifiedCodePoint;
  }
}

int PrimariesCodePoint(ColorPrimaries primaries) {
  switch (primaries) {
    case ColorPrimaries::kITU_R_709_2: return 1;
    case ColorPrimaries::kEBU_3213: return 5;
    case ColorPrimaries::kSMPTE_C: return 6;
    case ColorPrimaries::kITU_R_2020: return 9;
    case ColorPrimaries::kP3_D65: return 12;
    default: return kUnspecifiedCodePoint;
  }
}

int TransferCodePoint(TransferFunction transfer) {
  switch (transfer) {
    case TransferFunction::kITU_R_709_2: return 1;
    case TransferFunction::kSMPTE_ST_2084_PQ: return 16;
    case TransferFunction::kITU_R_2100_HLG: return 18;
    case TransferFunction::kSRGB: return 13;
    case TransferFunction::kLinear: return 8;
    default: return kUnspecifiedCodePoint;
  }
}

const char* ProfileName(ProfileLevel level) {
  switch (level) {
    case ProfileLevel::kH264BaselineAutoLevel:
    case ProfileLevel::kH264ConstrainedBaselineAutoLevel: return "baseline";
    case ProfileLevel::kH264MainAutoLevel:
    case ProfileLevel::kHEVCMainAutoLevel: return "main";
    case ProfileLevel::kH264HighAutoLevel: return "high";
  }
  return "main";
}

}  // namespace orvan::internal
