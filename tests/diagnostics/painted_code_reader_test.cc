// The readers of painted frame numbers and timestamp barcodes, on pictures
// painted the way a test sender paints them.
#include "diagnostics/painted_code_reader.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "internal/video_frame.h"

namespace orvan::test {
namespace {
namespace ft = diagnostics::frame_trace;

constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;
constexpr uint8_t kGrey = 128;

// A luma plane for the frame number.
struct Plane {
  int32_t width;
  int32_t height;
  std::vector<uint8_t> bytes;

  // Black around the pattern: a brighter background next to its black cell
  // would be a pattern of its own.
  Plane(int32_t w, int32_t h) : width(w), height(h), bytes(static_cast<size_t>(w) * h, kBlack) {}
  void fill(int x0, int x1, int y0, int y1, uint8_t value) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) bytes[static_cast<size_t>(y) * width + x] = value;
    }
  }
};

// The frame number at reference column `x` (scaled by `scale`) on the rows
// around `y`: a white and a black cell of 32, then 16 bit cells of 32.
void PaintFrameId(Plane& plane, int x, int y, int scale, uint16_t id, uint8_t white = kWhite) {
  const auto cell = [&](int from, uint8_t value) {
    plane.fill(from * scale, (from + 32) * scale, (y - 3) * scale, (y + 3) * scale, value);
  };
  cell(x, white);
  cell(x + 32, kBlack);
  for (int bit = 0; bit < 16; ++bit) cell(x + 64 + 32 * bit, (id >> (15 - bit)) & 1 ? white : kBlack);
}

TEST(PaintedCodeReader, FrameIdIsFoundWhereverItSitsInTheSearchWindow) {
  struct Case {
    uint16_t id;
    int offset;  // from the window's left edge
    int scale;
    uint8_t white;
    int32_t expected;
  };
  const Case cases[] = {
      {0xBEEF, 32, 1, kWhite, 0xBEEF}, {0x0001, 20, 1, kWhite, 0x0001}, {0xFFFF, 44, 1, kWhite, 0xFFFF},
      {0x1234, 32, 2, kWhite, 0x1234},  // a plane twice the reference size
      {0x1234, 32, 1, kBlack + 79, -1},  // contrast 79: not a frame number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    diagnostics::FrameIdLayout layout{10, 10, 4, 640, 32};
    Plane plane(640 * c.scale, 32 * c.scale);
    PaintFrameId(plane, layout.x + c.offset, layout.y + layout.row, c.scale, c.id, c.white);
    EXPECT_EQ(ft::ReadFrameIdWithLayout(plane.bytes.data(), plane.width, plane.width, plane.height, layout),
              c.expected);
  }
  Plane flat(640, 32);
  EXPECT_EQ(ft::ReadFrameIdWithLayout(flat.bytes.data(), 640, 640, 32, {10, 10, 4, 640, 32}), -1);
  EXPECT_EQ(ft::ReadFrameIdWithLayout(flat.bytes.data(), 639, 640, 32, {10, 10, 4, 640, 32}), -1);
}

// The 42-cell barcode at (x0, y0) with cells of `cell` pixels and the given
// check byte, in one channel of pixels of `bpp` bytes.
void PaintBarcode(std::vector<uint8_t>& bytes, int32_t stride, int x0, int y0, int cell, uint32_t value,
                  uint8_t check, int bpp = 1, int channel = 0) {
  const uint64_t bits = (uint64_t{value} << 8) | check;
  for (int k = 0; k < 42; ++k) {
    const bool bright = k == 0 || (k >= 2 && ((bits >> (41 - k)) & 1));
    for (int y = y0; y < y0 + cell; ++y) {
      for (int x = x0 + k * cell; x < x0 + (k + 1) * cell; ++x) {
        bytes[y * stride + x * bpp + channel] = bright ? kWhite : kBlack;
      }
    }
  }
}

uint8_t Check(uint32_t v) {
  return static_cast<uint8_t>((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + (v >> 24));
}

TEST(PaintedCodeReader, TimestampBarcodeNeedsItsCheckByteAndRoom) {
  constexpr uint32_t kValue = 0x89ABCDEF;
  struct Case {
    const char* name;
    uint8_t check;
    double cellW;
    int x0;
    int64_t expected;
  };
  const Case cases[] = {
      {"read", Check(kValue), 8, 8, kValue},
      {"wrong check byte", static_cast<uint8_t>(Check(kValue) + 1), 8, 8, -1},
      {"cells under 3 pixels", Check(kValue), 2.9, 8, -1},
      {"past the right edge", Check(kValue), 8, 400 - 41 * 8, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> plane(400 * 40, kGrey);
    PaintBarcode(plane, 400, std::min(c.x0, 400 - 42 * 8), 8, 8, kValue, c.check);
    EXPECT_EQ(diagnostics::ReadTimestampBarcode(plane.data(), 400, 400, 40, c.x0, 8, c.cellW, 8, 1, 0), c.expected);
  }
  // A data cell within a sixth of the contrast of the threshold is unreadable.
  std::vector<uint8_t> plane(400 * 40, kGrey);
  PaintBarcode(plane, 400, 8, 8, 8, kValue, Check(kValue));
  for (int y = 8; y < 16; ++y) {
    for (int x = 8 + 5 * 8; x < 8 + 6 * 8; ++x) plane[y * 400 + x] = (kWhite + kBlack) / 2;
  }
  EXPECT_EQ(diagnostics::ReadTimestampBarcode(plane.data(), 400, 400, 40, 8, 8, 8, 8, 1, 0), -1);
}

TEST(PaintedCodeReader, TimestampContentIsReadFromLumaOrGreen) {
  constexpr uint32_t kValue = 0x00C0FFEE;
  const diagnostics::TimestampLayout layout{true, 16, 8, 640, 48};
  std::vector<uint8_t> luma(640 * 48, kGrey);
  std::vector<uint8_t> chroma(320 * 24, 128);
  PaintBarcode(luma, 640, 16, 8, 8, kValue, Check(kValue));
  const auto i420 = VideoFrameFactory::createI420Frame(640, 48, luma.data(), 640, chroma.data(), 320, chroma.data(),
                                                       320, 0, 0);
  ASSERT_TRUE(i420);
  EXPECT_EQ(ft::ReadTimestampContentWithLayout(*i420, layout), kValue);

  std::vector<uint8_t> bgra(640 * 48 * 4, kGrey);
  PaintBarcode(bgra, 640 * 4, 16, 8, 8, kValue, Check(kValue), 4, 1);
  const auto packed = VideoFrameFactory::createBGRAFrame(bgra.data(), 640, 48, 640 * 4, 0, 0, 0);
  ASSERT_TRUE(packed);
  EXPECT_EQ(ft::ReadTimestampContentWithLayout(*packed, layout), kValue);

  diagnostics::TimestampLayout off = layout;
  off.enabled = false;
  EXPECT_EQ(ft::ReadTimestampContentWithLayout(*i420, off), -1);
  off = layout;
  off.refWidth = 0;
  EXPECT_EQ(ft::ReadTimestampContentWithLayout(*i420, off), -1);
}

}  // namespace
}  // namespace orvan::test
