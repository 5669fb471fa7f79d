// The changed-area measure the H.264 rate control plans delta frames with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/changed_area_meter.h"

namespace orvan::internal {
namespace {

constexpr int kWidth = 64;   // 4 x 3 blocks of 16x16, the last row of blocks cut to 8 rows
constexpr int kHeight = 40;
constexpr int kStride = 80;  // wider than the picture: padding must not count
constexpr double kBlocks = 12;

TEST(ChangedAreaMeterTest, ShareOfBlocksWithChangedSamples) {
  struct Case {
    const char* name;
    std::vector<int> changedPixels;  // y * kStride + x set to a new value
    double share;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0.0},
      {"a sample point of one block", {16 * kStride + 20}, 1 / kBlocks},
      {"sample points of two blocks", {0, 36 * kStride + 60}, 2 / kBlocks},
      {"between sample points", {kStride + 1}, 0.0},
      {"padding beyond the width", {5 * kStride + 70}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> picture(static_cast<size_t>(kStride) * kHeight, 100);
    ChangedAreaMeter meter;
    EXPECT_EQ(meter.measure(picture.data(), kStride, kWidth, kHeight), 1.0);  // nothing to compare with
    for (int at : c.changedPixels) picture[at] = 200;
    EXPECT_DOUBLE_EQ(meter.measure(picture.data(), kStride, kWidth, kHeight), c.share);
    // The changed picture is the new reference.
    EXPECT_EQ(meter.measure(picture.data(), kStride, kWidth, kHeight), 0.0);
  }
}

TEST(ChangedAreaMeterTest, NewSizeCountsAsAllChanged) {
  std::vector<uint8_t> picture(static_cast<size_t>(kStride) * kHeight, 100);
  ChangedAreaMeter meter;
  meter.measure(picture.data(), kStride, kWidth, kHeight);
  EXPECT_EQ(meter.measure(picture.data(), kStride, kWidth - 16, kHeight), 1.0);
  EXPECT_EQ(meter.measure(picture.data(), kStride, kWidth - 16, kHeight), 0.0);
}

}  // namespace
}  // namespace orvan::internal
