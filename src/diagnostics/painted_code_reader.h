// Readers of the values a test sender paints into its pictures, for the frame
// trace: a 16-bit frame number and a 32-bit timestamp barcode. They sample
// only the few hundred pixels the layouts name and do not consult the trace
// switch. Free-threaded.
#pragma once

#include <cstdint>

namespace orvan {
class IVideoFrame;
}

namespace orvan::diagnostics {

// Where the frame number lies, in reference pixels (scaled to the plane by
// plane size / reference size). [diag] frame_trace_x, frame_trace_y,
// frame_trace_row, frame_trace_ref_w, frame_trace_ref_h.
struct FrameIdLayout {
  int32_t x = 100;
  int32_t y = 100;
  int32_t row = 40;
  int32_t refWidth = 1920;
  int32_t refHeight = 1440;

  static FrameIdLayout FromConfig();
};

// Where the timestamp barcode lies, in reference pixels. [diag]
// timestamp_probe (reading on unless false), timestamp_probe_x,
// timestamp_probe_y, timestamp_probe_ref_w, timestamp_probe_ref_h (0 or
// less: no reading).
struct TimestampLayout {
  bool enabled = true;
  int32_t x = 237;
  int32_t y = 194;
  int32_t refWidth = 1920;
  int32_t refHeight = 1440;

  static TimestampLayout FromConfig();
};

// The 42-cell barcode (white and black reference cells, 32 data bits, 8 check
// bits, most significant first) whose first cell starts at (x0, y0) of a
// plane; cell sizes and positions in plane pixels. The value, or -1.
int64_t ReadTimestampBarcode(const uint8_t* data, int32_t stride, int32_t width, int32_t height, double x0,
                             double y0, double cellW, double cellH, int32_t bytesPerPixel, int32_t channel);

}  // namespace orvan::diagnostics

namespace orvan::diagnostics::frame_trace {

// The frame number painted into a luma plane, or -1. The layout is read from
// the configuration once per process.
int32_t ReadFrameId(const uint8_t* plane, int32_t stride, int32_t width, int32_t height);
int32_t ReadFrameIdWithLayout(const uint8_t* plane, int32_t stride, int32_t width, int32_t height,
                              const FrameIdLayout& layout);
// The timestamp barcode of a frame (luma of I420 and NV12, green of packed
// RGBA and BGRA), or -1. The layout is read once per process.
int64_t ReadTimestampContent(const IVideoFrame& frame);
int64_t ReadTimestampContentWithLayout(const IVideoFrame& frame, const TimestampLayout& layout);

}  // namespace orvan::diagnostics::frame_trace
