#include "diagnostics/painted_code_reader.h"

#include <cmath>
#include <cstdlib>

#include "internal/internal_config.h"
#include "orvan/video_frame.h"

namespace orvan::diagnostics {
namespace {

constexpr char kSection[] = "diag";
// The frame number: a white and a black reference cell of 32 reference
// pixels, then 16 bit cells of 32.
constexpr int kIdSearchPositions = 65;
constexpr int kIdWhiteOffset = 16;
constexpr int kIdBlackOffset = 48;
constexpr int kIdFirstBitCentre = 80;
constexpr int kIdCell = 32;
constexpr int kIdBits = 16;
constexpr int kMinContrast = 80;
// The barcode: 42 cells of 8 reference pixels.
constexpr int kBarcodeCells = 42;
constexpr double kBarcodeCell = 8.0;
constexpr double kMinCellPixels = 3.0;

int32_t ConfigInt(const char* key, int32_t fallback) {
  return internal::InternalConfig::instance().getInt(kSection, key).value_or(fallback);
}

// The integer mean of the plane's pixels in x-2..x+2 by y-1..y+1 that lie
// inside it, around the rounded position; -1 outside the plane.
int Sample(const uint8_t* plane, int32_t stride, int32_t width, int32_t height, double x, double y) {
  const long cx = std::lround(x);
  const long cy = std::lround(y);
  if (cx < 0 || cx >= width || cy < 0 || cy >= height) return -1;
  long sum = 0;
  long count = 0;
  for (long row = cy - 1; row <= cy + 1; ++row) {
    if (row < 0 || row >= height) continue;
    for (long column = cx - 2; column <= cx + 2; ++column) {
      if (column < 0 || column >= width) continue;
      sum += plane[row * stride + column];
      ++count;
    }
  }
  return static_cast<int>(sum / count);
}

}  // namespace

FrameIdLayout FrameIdLayout::FromConfig() {
  FrameIdLayout layout;
  layout.x = ConfigInt("frame_trace_x", layout.x);
  layout.y = ConfigInt("frame_trace_y", layout.y);
  layout.row = ConfigInt("frame_trace_row", layout.row);
  const int32_t refWidth = ConfigInt("frame_trace_ref_w", layout.refWidth);
  const int32_t refHeight = ConfigInt("frame_trace_ref_h", layout.refHeight);
  if (refWidth > 0) layout.refWidth = refWidth;
  if (refHeight > 0) layout.refHeight = refHeight;
  return layout;
}

TimestampLayout TimestampLayout::FromConfig() {
  TimestampLayout layout;
  layout.enabled = internal::InternalConfig::instance().getBool(kSection, "timestamp_probe").value_or(true);
  layout.x = ConfigInt("timestamp_probe_x", layout.x);
  layout.y = ConfigInt("timestamp_probe_y", layout.y);
  layout.refWidth = ConfigInt("timestamp_probe_ref_w", layout.refWidth);
  layout.refHeight = ConfigInt("timestamp_probe_ref_h", layout.refHeight);
  return layout;
}

int64_t ReadTimestampBarcode(const uint8_t* data, int32_t stride, int32_t width, int32_t height, double x0,
                             double y0, double cellW, double cellH, int32_t bytesPerPixel, int32_t channel) {
  if (data == nullptr || width < 1 || height < 1 || bytesPerPixel < 1 || channel < 0 || channel >= bytesPerPixel) {
    return -1;
  }
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(cellW) || !std::isfinite(cellH)) return -1;
  if (static_cast<int64_t>(width) * bytesPerPixel > stride || x0 < 0 || y0 < 0) return -1;
  if (cellW < kMinCellPixels || cellH < kMinCellPixels) return -1;
  if (x0 + kBarcodeCells * cellW > width || y0 + cellH > height) return -1;
  const auto cellValue = [&](int k) -> int {
    const long column = static_cast<long>(std::floor(x0 + (k + 0.5) * cellW));
    const long row = static_cast<long>(std::floor(y0 + cellH * 0.5));
    if (column < 1 || row < 1 || column + 1 >= width || row + 1 >= height) return -1;
    int sum = 0;
    for (long r = row - 1; r <= row + 1; ++r) {
      for (long c = column - 1; c <= column + 1; ++c) sum += data[r * stride + c * bytesPerPixel + channel];
    }
    return sum / 9;
  };
  const int white = cellValue(0);
  const int black = cellValue(1);
  if (white < 0 || black < 0 || white - black < kMinContrast) return -1;
  const int threshold = (white + black) / 2;
  const int margin = (white - black) / 6;
  uint64_t bits = 0;
  for (int k = 2; k < kBarcodeCells; ++k) {
    const int v = cellValue(k);
    if (v < 0 || std::abs(v - threshold) < margin) return -1;
    bits = (bits << 1) | (v > threshold ? 1u : 0u);
  }
  const uint32_t value = static_cast<uint32_t>(bits >> 8);
  const uint32_t check = static_cast<uint32_t>(bits & 0xFF);
  const uint32_t sum = (value & 0xFF) + ((value >> 8) & 0xFF) + ((value >> 16) & 0xFF) + (value >> 24);
  return (sum & 0xFF) == check ? static_cast<int64_t>(value) : -1;
}

}  // namespace orvan::diagnostics

namespace orvan::diagnostics::frame_trace {

int32_t ReadFrameIdWithLayout(const uint8_t* plane, int32_t stride, int32_t width, int32_t height,
                              const FrameIdLayout& layout) {
  if (plane == nullptr || stride < width || width < 1 || height < 1) return -1;
  const double sx = static_cast<double>(width) / layout.refWidth;
  const double y = static_cast<double>(height) / layout.refHeight * (layout.y + layout.row);
  const auto at = [&](double referenceX) { return Sample(plane, stride, width, height, sx * referenceX, y); };
  int contrast[kIdSearchPositions];
  int best = 0;
  for (int i = 0; i < kIdSearchPositions; ++i) {
    const int p = layout.x + i;
    const int white = at(p + kIdWhiteOffset);
    const int black = at(p + kIdBlackOffset);
    contrast[i] = white < 0 || black < 0 ? 0 : white - black;
    if (contrast[i] > best) best = contrast[i];
  }
  if (best < kMinContrast) return -1;
  // The pattern lies where the contrast is within 90% of the best.
  int start = 0;
  while (10 * contrast[start] < 9 * best) ++start;
  int end = start;
  while (end + 1 < kIdSearchPositions && 10 * contrast[end + 1] >= 9 * best) ++end;
  const int centre = layout.x + (start + end) / 2;
  const int white = at(centre + kIdWhiteOffset);
  const int black = at(centre + kIdBlackOffset);
  const int threshold = (white + black) / 2;
  int32_t id = 0;
  for (int bit = 0; bit < kIdBits; ++bit) {
    const int v = at(centre + kIdFirstBitCentre + kIdCell * bit);
    if (v < 0) return -1;
    id = (id << 1) | (v > threshold ? 1 : 0);
  }
  return id;
}

int32_t ReadFrameId(const uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  static const FrameIdLayout layout = FrameIdLayout::FromConfig();
  return ReadFrameIdWithLayout(plane, stride, width, height, layout);
}

int64_t ReadTimestampContentWithLayout(const IVideoFrame& frame, const TimestampLayout& layout) {
  if (!layout.enabled || layout.refWidth <= 0 || layout.refHeight <= 0) return -1;
  int32_t bytesPerPixel = 1;
  int32_t channel = 0;
  switch (frame.type()) {
    case VideoFrameType::I420:
    case VideoFrameType::NV12:
      break;
    case VideoFrameType::RGBA:
    case VideoFrameType::BGRA:
      bytesPerPixel = 4;
      channel = 1;  // green in both orders
      break;
    default:
      return -1;
  }
  const double scaleX = static_cast<double>(frame.width()) / layout.refWidth;
  const double scaleY = static_cast<double>(frame.height()) / layout.refHeight;
  return ReadTimestampBarcode(frame.dataY(), frame.strideY(), frame.width(), frame.height(), scaleX * layout.x,
                              scaleY * layout.y, scaleX * kBarcodeCell, scaleY * kBarcodeCell, bytesPerPixel,
                              channel);
}

int64_t ReadTimestampContent(const IVideoFrame& frame) {
  static const TimestampLayout layout = TimestampLayout::FromConfig();
  return ReadTimestampContentWithLayout(frame, layout);
}

}  // namespace orvan::diagnostics::frame_trace
