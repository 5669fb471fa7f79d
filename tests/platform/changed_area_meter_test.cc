// The changed-area measure the H.264 rate control plans delta frames with,
// and the unchanged-block map the encoder skips blocks by.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/changed_area_meter.h"

namespace orvan::internal {
namespace {

constexpr int kWidth = 62;   // 4 x 3 blocks of 16x16: the last column cut to 14, the last row to 8 rows
constexpr int kHeight = 40;
constexpr int kStride = 80;  // wider than the picture: padding must not count
constexpr int kChromaHeight = kHeight / 2;
constexpr double kBlocks = 12;

struct Picture {
  std::vector<uint8_t> luma = std::vector<uint8_t>(static_cast<size_t>(kStride) * kHeight, 100);
  std::vector<uint8_t> chroma = std::vector<uint8_t>(static_cast<size_t>(kStride) * kChromaHeight, 128);
};

double Measure(ChangedAreaMeter& meter, const Picture& p, int width = kWidth, int height = kHeight) {
  return meter.measure(p.luma.data(), kStride, p.chroma.data(), kStride, width, height);
}

struct ChangeCase {
  const char* name;
  std::vector<int> luma;    // y * kStride + x set to a new value
  std::vector<int> chroma;  // the same in the interleaved chroma plane
  std::vector<int> changedBlocks;
};

std::vector<ChangeCase> ChangeCases() {
  return {
      {"nothing", {}, {}, {}},
      {"one luma pixel", {17 * kStride + 21}, {}, {5}},
      {"pixels of two blocks", {0, 36 * kStride + 60}, {}, {0, 11}},
      {"the last pixel of the cut block", {(kHeight - 1) * kStride + kWidth - 1}, {}, {11}},
      {"one chroma byte (V of the second block)", {}, {3 * kStride + 17}, {1}},
      {"the last chroma row", {}, {(kChromaHeight - 1) * kStride + 2}, {8}},
      {"luma padding beyond the width", {5 * kStride + 70}, {}, {}},
      {"chroma padding beyond the width", {}, {5 * kStride + 64}, {}},
  };
}

std::vector<uint8_t> ExpectedMap(const ChangeCase& c) {
  std::vector<uint8_t> expected(static_cast<size_t>(kBlocks), ChangedAreaMeter::kUnchanged);
  for (int block : c.changedBlocks) expected[block] = 0;
  return expected;
}

TEST(ChangedAreaMeterTest, ShareAndMapOfChangedBlocks) {
  for (const ChangeCase& c : ChangeCases()) {
    SCOPED_TRACE(c.name);
    Picture picture;
    ChangedAreaMeter meter;
    EXPECT_EQ(Measure(meter, picture), 1.0);  // nothing to compare with
    EXPECT_TRUE(meter.unchangedBlocks().empty());
    for (int at : c.luma) picture.luma[at] = 200;
    for (int at : c.chroma) picture.chroma[at] = 20;
    EXPECT_DOUBLE_EQ(Measure(meter, picture), c.changedBlocks.size() / kBlocks);
    EXPECT_EQ(meter.unchangedBlocks(), ExpectedMap(c));
    // The changed picture is the new previous one.
    EXPECT_EQ(Measure(meter, picture), 0.0);
  }
}

// The caller's previous picture, at a stride of its own, gives the same
// share and map without the meter keeping a copy; neither picture is written.
TEST(ChangedAreaMeterTest, CompareWithTheCallersPreviousPicture) {
  constexpr int kPreviousStride = 96;
  for (const ChangeCase& c : ChangeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> previousLuma(static_cast<size_t>(kPreviousStride) * kHeight, 100);
    std::vector<uint8_t> previousChroma(static_cast<size_t>(kPreviousStride) * kChromaHeight, 128);
    // Padding differs between the two: it must not count.
    for (int y = 0; y < kHeight; ++y) previousLuma[y * kPreviousStride + kWidth + 3] = 7;
    Picture picture;
    for (int at : c.luma) picture.luma[at] = 200;
    for (int at : c.chroma) picture.chroma[at] = 20;
    const Picture before = picture;
    const std::vector<uint8_t> previousBefore = previousLuma;
    const ChangedAreaMeter::Planes current{picture.luma.data(), kStride, picture.chroma.data(), kStride};
    const ChangedAreaMeter::Planes previous{previousLuma.data(), kPreviousStride, previousChroma.data(),
                                            kPreviousStride};
    ChangedAreaMeter meter;
    EXPECT_DOUBLE_EQ(meter.compare(current, previous, kWidth, kHeight), c.changedBlocks.size() / kBlocks);
    EXPECT_EQ(meter.unchangedBlocks(), ExpectedMap(c));
    EXPECT_EQ(picture.luma, before.luma);
    EXPECT_EQ(picture.chroma, before.chroma);
    EXPECT_EQ(previousLuma, previousBefore);
    // Against itself, nothing changed.
    EXPECT_EQ(meter.compare(current, current, kWidth, kHeight), 0.0);
  }
}

TEST(ChangedAreaMeterTest, ComparesWithThePreviousPictureNotTheFirst) {
  // A block that changes and changes back differs from the picture before.
  Picture picture;
  ChangedAreaMeter meter;
  Measure(meter, picture);
  picture.luma[3] = 1;
  EXPECT_DOUBLE_EQ(Measure(meter, picture), 1 / kBlocks);
  picture.luma[3] = 100;
  EXPECT_DOUBLE_EQ(Measure(meter, picture), 1 / kBlocks);
  EXPECT_EQ(meter.unchangedBlocks()[0], 0);
}

TEST(ChangedAreaMeterTest, NewSizeOrForgetCountsAsAllChanged) {
  Picture picture;
  ChangedAreaMeter meter;
  Measure(meter, picture);
  EXPECT_EQ(Measure(meter, picture, kWidth - 16, kHeight), 1.0);
  EXPECT_TRUE(meter.unchangedBlocks().empty());
  EXPECT_EQ(Measure(meter, picture, kWidth - 16, kHeight), 0.0);
  meter.forget();
  EXPECT_EQ(Measure(meter, picture, kWidth - 16, kHeight), 1.0);
  EXPECT_TRUE(meter.unchangedBlocks().empty());
}

}  // namespace
}  // namespace orvan::internal
